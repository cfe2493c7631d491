#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "updater/HttpClient.hpp"
#include "updater/ReleaseDownloader.hpp"

namespace qmz {

/// A release download that failed on its own terms.
class DownloadError : public UpdaterError {
 public:
  enum class Kind { badStatus, sha256Mismatch, unsafeFileName, notEnoughSpace };

  static DownloadError badStatus(long status);
  /// `expected` is the manifest's text unchanged, `actual` the computed digest.
  static DownloadError sha256Mismatch(std::string expected, std::string actual);
  /// The release URL's last path component cannot name a file in the folder.
  static DownloadError unsafeFileName(std::string name);
  /// The image did not fit in the free space less the reserve: what it
  /// needs (as its server announced it, else more than what it was allowed),
  /// what was free and what stays free:
  /// notEnoughSpace(needed: 50331648, free: 100663296, reserve: 67108864),
  /// notEnoughSpace(neededMoreThan: 33554432, free: 100663296, reserve: 67108864).
  static DownloadError notEnoughSpace(std::optional<std::uint64_t> neededBytes, std::uint64_t allowedBytes,
                                      std::uint64_t freeBytes, std::uint64_t reserve);

  Kind kind() const { return kind_; }
  long status() const { return status_; }

 private:
  DownloadError(Kind kind, std::string description, long status = 0);
  Kind kind_;
  long status_;
};

/// Downloads a release image into `cacheDirectory` under the file name its URL
/// ends in, through a temporary file in the same folder that is renamed into
/// place, then checks its SHA-256 against the manifest's (ignoring case; a
/// mismatch removes the file). The folder is the updater's own cache: every
/// file in it (earlier images, partial downloads of a host that was killed)
/// is removed first, so it holds at most the one image. The image may take
/// `maxDownloadBytes`, or the free space less `freeSpaceReserve` when that is
/// smaller: whoever serves the manifest chooses the file, and a full disk
/// must not be what ends it. Progress is reported once, 1.0, when the file
/// is in place and before the digest is computed. Holds no mutable state;
/// two downloads must not run at once.
class UpdateDownloader final : public ReleaseDownloader {
 public:
  /// The largest image accepted unless told otherwise: what an extraction
  /// may unpack at most, as no release compresses to more than that.
  static constexpr std::uint64_t kDefaultMaxDownloadBytes = std::uint64_t{512} << 20;  // 512 MiB
  /// Left free on the cache's file system for everything else.
  static constexpr std::uint64_t kDefaultFreeSpaceReserve = std::uint64_t{64} << 20;  // 64 MiB

  UpdateDownloader(std::filesystem::path cacheDirectory, std::shared_ptr<HttpClient> client,
                   std::uint64_t maxDownloadBytes = kDefaultMaxDownloadBytes,
                   std::uint64_t freeSpaceReserve = kDefaultFreeSpaceReserve);

  std::filesystem::path download(const UpdateManifest::Release& release, const DownloadProgress& progress,
                                 std::stop_token stop = {}) override;

  /// 64 lowercase hex digits; the file is read in 1 MiB chunks. Throws FileError.
  static std::string sha256Hex(const std::filesystem::path& file);

  const std::filesystem::path& cacheDirectory() const { return cacheDirectory_; }

 private:
  std::filesystem::path cacheDirectory_;  // the download folder
  std::shared_ptr<HttpClient> client_;    // the transport
  std::uint64_t maxDownloadBytes_;        // cap before the free-space limit
  std::uint64_t freeSpaceReserve_;        // never downloaded into
};

}  // namespace qmz
