#pragma once

// The manifest is not signed, only the bundles are: whoever serves the
// manifest chooses which sealed bundle a version name leads to. Before a
// staged bundle is stored, its own sealed version must be the one the
// release was offered as, and that version must be newer than the running
// one; otherwise a genuine old release with a known hole could be installed
// under a new name.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "updater/UpdaterError.hpp"

namespace qmz {

class ReleaseVersionError : public UpdaterError {
 public:
  enum class Kind { notNewer, versionsCannotBeOrdered, bundleVersionMismatch };

  /// notNewer(offered: "1.0.0", running: "2.0.0")
  static ReleaseVersionError notNewer(std::string offered, std::string running);
  /// One of the two texts is no version that orders (MAJOR.MINOR.PATCH):
  /// versionsCannotBeOrdered(offered: "3.0", running: "2.0.0+local")
  static ReleaseVersionError versionsCannotBeOrdered(std::string offered, std::string running);
  /// bundleVersionMismatch(expected: "3.0.0", found: "1.0.0"); found: none
  /// when the bundle names no version.
  static ReleaseVersionError bundleVersionMismatch(std::string expected, std::optional<std::string> found);

  Kind kind() const { return kind_; }
  /// The offered release's version text.
  const std::string& offered() const { return offered_; }

 private:
  ReleaseVersionError(Kind kind, std::string description, std::string offered = {});
  Kind kind_;
  std::string offered_;
};

namespace ReleaseVersionCheck {

/// Throws versionsCannotBeOrdered unless both texts are semantic versions,
/// then notNewer unless `offered` is the newer one (build metadata ignored).
/// The check may offer a release by a differing text alone; installing one
/// needs an order.
void requireNewer(std::string_view running, std::string_view offered);

/// Throws bundleVersionMismatch unless the CFBundleShortVersionString of
/// `bundle`'s Contents/Info.plist is exactly `version`.
void requireBundleVersion(const std::filesystem::path& bundle, std::string_view version);

}  // namespace ReleaseVersionCheck
}  // namespace qmz
