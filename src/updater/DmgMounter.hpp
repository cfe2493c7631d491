#pragma once

// A release image is a compressed tar archive (.tar.xz) holding the bundle
// folder at its top level. "Attaching" it extracts the archive into a fresh
// owner-only folder under the working folder, which then plays the mount
// point; "detaching" removes that folder again.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "updater/UpdaterError.hpp"

namespace qmz {

class DmgMountError : public UpdaterError {
 public:
  enum class Kind { attachFailed, appBundleNotFound };

  /// The archive library refused the archive or could not write it out: its
  /// status and message, with the system's error where there is one (also
  /// used for entries refused as unsafe or beyond a limit, status -30).
  static DmgMountError attachFailed(std::int32_t exitCode, std::string output);
  /// Nothing named `expected` at the top level of the extracted image.
  static DmgMountError appBundleNotFound(const std::filesystem::path& in, std::string expected);

  Kind kind() const { return kind_; }
  std::int32_t exitCode() const { return exitCode_; }
  const std::string& output() const { return output_; }

 private:
  DmgMountError(Kind kind, std::string description);
  Kind kind_;
  std::int32_t exitCode_ = 0;
  std::string output_;
};

/// Extracts release images safely: no absolute paths, no "..", no hard
/// links, symbolic links only relative and staying inside the image, no
/// devices or FIFOs, set-id bits dropped, folders open to their owner
/// (rwx, so everything can be removed again), at most `maxEntries` entries
/// and at most `maxTotalBytes` of file contents, or less when the working
/// folder's file system has less free space than that plus
/// `freeSpaceReserve`: an archive may expand a thousandfold, and a full disk
/// must not be what ends it. Every failed write is an error. Holds no
/// mutable state.
class DmgMounter {
 public:
  /// A release is well under 100 MB unpacked.
  static constexpr std::uint64_t kDefaultMaxTotalBytes = std::uint64_t{512} << 20;  // 512 MiB
  static constexpr std::uint64_t kDefaultMaxEntries = 200'000;
  /// Left free on the working folder's file system for everything else.
  static constexpr std::uint64_t kDefaultFreeSpaceReserve = std::uint64_t{64} << 20;  // 64 MiB
  /// Status reported for an entry refused as unsafe or beyond a limit.
  static constexpr std::int32_t kRefusedEntryStatus = -30;  // ARCHIVE_FATAL

  /// Bytes this user may still write on the file system holding a folder;
  /// nothing when that cannot be read.
  using FreeSpaceReader = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;
  /// The file system's own answer (statvfs: blocks available to this user).
  static std::optional<std::uint64_t> availableBytes(const std::filesystem::path& folder);
  /// "needs N bytes, and M are free of which R stay free", or, when less
  /// than the reserve is free, "needs N bytes, and only M are free, less
  /// than the R that stay free"; `needed` is the text of a number.
  static std::string spaceShortfall(const std::string& needed, std::uint64_t available, std::uint64_t reserve);

  /// `workDirectory` receives the "mount-XXXXXX" folders (the helper cache).
  /// The free space is read once per extraction, when its folder exists.
  explicit DmgMounter(std::filesystem::path workDirectory,
                      std::uint64_t maxTotalBytes = kDefaultMaxTotalBytes,
                      std::uint64_t maxEntries = kDefaultMaxEntries,
                      std::uint64_t freeSpaceReserve = kDefaultFreeSpaceReserve,
                      FreeSpaceReader freeSpace = availableBytes);
  virtual ~DmgMounter() = default;

  /// Copies the bundle named `bundleFilename` out of the image into
  /// `destinationDirectory` (created), replacing an older copy completely;
  /// returns the copy. The image is always detached before returning.
  virtual std::filesystem::path extractApp(const std::filesystem::path& image,
                                           const std::string& bundleFilename,
                                           const std::filesystem::path& destinationDirectory) const;

  /// Extracts the image into a new folder and returns it. Throws
  /// DmgMountError (attachFailed) or FileError; nothing remains on failure.
  std::filesystem::path attach(const std::filesystem::path& image) const;
  /// Removes an attached image's folder; never throws.
  void detach(const std::filesystem::path& mountPoint) const noexcept;

  /// Removes "mount-*" folders an earlier run left in the working folder.
  void removeLeftovers() const noexcept;

  const std::filesystem::path& workDirectory() const { return workDirectory_; }

 private:
  std::filesystem::path workDirectory_;  // where mount folders are made
  std::uint64_t maxTotalBytes_;          // cap on extracted file contents
  std::uint64_t maxEntries_;             // cap on the number of entries
  std::uint64_t freeSpaceReserve_;       // never extracted into
  FreeSpaceReader freeSpace_;            // the working folder's free space
};

}  // namespace qmz
