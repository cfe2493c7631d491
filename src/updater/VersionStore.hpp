#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Clock.hpp"
#include "updater/UpdaterError.hpp"

namespace qmz {

/// One stored version as the store lists it.
struct InstalledVersion {
  std::string version;                // the version folder's name
  std::filesystem::path bundleURL;    // {root}/{version}/{bundle file name}
  Date installedAt;                   // the version folder's modification time; far past when unreadable
  bool isCurrent = false;             // the running version's text equals `version` exactly

  bool operator==(const InstalledVersion&) const = default;
};

/// A version text that cannot name one folder of the store.
class VersionStoreError : public UpdaterError {
 public:
  static VersionStoreError unsafeVersionName(std::string version);
  const std::string& version() const { return version_; }

 private:
  VersionStoreError(std::string description, std::string version);
  std::string version_;
};

/// Installed releases, each a complete bundle in {root}/{version}/{bundle
/// file name}. The folder tree is the only state: every call reads it anew.
/// Not synchronised; callers keep their calls from overlapping.
class VersionStore {
 public:
  /// `retainLimit` must be at least 1 (a programming error otherwise: throws
  /// std::invalid_argument). `clock` stamps insertions; the system clock when null.
  VersionStore(std::filesystem::path rootDirectory, std::string bundleFilename,
               std::int64_t retainLimit, std::shared_ptr<const Clock> clock = nullptr,
               std::uint64_t freeSpaceReserve = kDefaultFreeSpaceReserve);

  /// Left free on the store's file system by an insertion: it also holds the
  /// host's pairings, keys and logs, which must still be writable.
  static constexpr std::uint64_t kDefaultFreeSpaceReserve = std::uint64_t{64} << 20;  // 64 MiB

  const std::filesystem::path& rootDirectory() const { return rootDirectory_; }
  const std::string& bundleFilename() const { return bundleFilename_; }
  std::int64_t retainLimit() const { return retainLimit_; }

  /// Creates the root folder (owner-only) with its parents. Throws FileError.
  void ensureRootExists() const;

  /// {root}/{version} and {root}/{version}/{bundle}. A version text that is
  /// not one safe folder name (`isSafeVersionText`) throws VersionStoreError.
  std::filesystem::path directory(std::string_view version) const;
  std::filesystem::path bundleURL(std::string_view version) const;

  /// Newest first: greater semantic version first; unparsable or equal
  /// versions by installation time, later first; ties keep the folder order.
  /// Hidden entries and entries without the bundle are skipped. Never throws.
  std::vector<InstalledVersion> listInstalledVersions(
      std::optional<std::string_view> currentVersion) const;

  /// Copies `sourceBundle` into the store as `version` (replacing a stored
  /// copy completely) and stamps the version folder with the current time.
  /// The copy is made in a hidden folder of the root (never listed) and
  /// renamed into place, so a listed version is always whole. A stored copy
  /// it replaces goes only then, so its room does not count as free: the
  /// bundle is refused before anything is written when it does not fit in
  /// the free space less the reserve, and each file again when the disk no
  /// longer has room for it (FileError with ENOSPC, with the sizes); a short
  /// write says how far it got and why. A failed copy leaves nothing behind
  /// (a hidden folder an interrupted one left goes too).
  /// Returns the stored bundle. An unsafe version text throws
  /// VersionStoreError before anything is touched; file failures throw FileError.
  std::filesystem::path insert(const std::filesystem::path& sourceBundle, std::string_view version) const;

  /// Removes versions beyond the retain limit: the running version (when
  /// stored) and the most recently installed others are kept. `keep` names
  /// one more version that is never removed (the one just inserted).
  /// Returns the removed names in list order. Throws FileError.
  std::vector<std::string> pruneOldVersions(std::optional<std::string_view> currentVersion,
                                            std::optional<std::string_view> keep = std::nullopt) const;

 private:
  std::filesystem::path rootDirectory_;         // root of the store
  std::string bundleFilename_;                  // bundle name inside each version folder
  std::int64_t retainLimit_;                    // versions pruning keeps, the running one included
  std::shared_ptr<const Clock> clock_;          // installation time stamps
  std::uint64_t freeSpaceReserve_;              // never copied into
};

}  // namespace qmz
