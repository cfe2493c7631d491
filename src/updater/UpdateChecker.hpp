#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "updater/UpdateManifest.hpp"

namespace qmz {

/// The operating system's version as three numbers.
struct SystemVersion {
  std::int64_t major = 0;
  std::int64_t minor = 0;
  std::int64_t patch = 0;
};

/// The version a release's minimum is compared with: the C library's
/// ("2.36" gives 2.36.0), since that decides whether a release binary runs
/// here. Nothing when it cannot be read.
std::optional<SystemVersion> currentSystemVersion();

/// Whether `offered` is newer than `running`: when both parse as semantic
/// versions, by their order; otherwise when the texts differ.
bool isNewerVersion(std::string_view running, std::string_view offered);

/// Chooses the release to offer. Stateless and pure.
class UpdateChecker {
 public:
  /// The manifest's latest release when it should be offered to a host
  /// running `currentVersion`: not when the system is older than a parsable
  /// minimum; when both versions parse, only a newer one; otherwise any
  /// release whose version text differs.
  std::optional<UpdateManifest::Release> evaluate(
      std::string_view currentVersion, const UpdateManifest& manifest,
      std::optional<SystemVersion> currentSystemVersion) const;
};

}  // namespace qmz
