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
  enum class Kind { badStatus, sha256Mismatch, unsafeFileName };

  static DownloadError badStatus(long status);
  /// `expected` is the manifest's text unchanged, `actual` the computed digest.
  static DownloadError sha256Mismatch(std::string expected, std::string actual);
  /// The release URL's last path component cannot name a file in the folder.
  static DownloadError unsafeFileName(std::string name);

  Kind kind() const { return kind_; }
  long status() const { return status_; }

 private:
  DownloadError(Kind kind, std::string description, long status = 0);
  Kind kind_;
  long status_;
};

/// Downloads a release image into `cacheDirectory` under the file name its URL
/// ends in (an earlier file of that name is replaced), through a temporary
/// file in the same folder that is renamed into place, then checks its
/// SHA-256 against the manifest's (ignoring case; a mismatch removes the
/// file). Progress is reported once, 1.0, when the file is in place and
/// before the digest is computed. Holds no mutable state; two downloads that
/// end in the same file name must not run at once.
class UpdateDownloader final : public ReleaseDownloader {
 public:
  /// The largest image accepted unless told otherwise (1 GiB).
  static constexpr std::uint64_t kDefaultMaxDownloadBytes = std::uint64_t{1} << 30;

  UpdateDownloader(std::filesystem::path cacheDirectory, std::shared_ptr<HttpClient> client,
                   std::uint64_t maxDownloadBytes = kDefaultMaxDownloadBytes);

  std::filesystem::path download(const UpdateManifest::Release& release, const DownloadProgress& progress,
                                 std::stop_token stop = {}) override;

  /// 64 lowercase hex digits; the file is read in 1 MiB chunks. Throws FileError.
  static std::string sha256Hex(const std::filesystem::path& file);

  const std::filesystem::path& cacheDirectory() const { return cacheDirectory_; }

 private:
  std::filesystem::path cacheDirectory_;  // the download folder
  std::shared_ptr<HttpClient> client_;    // the transport
  std::uint64_t maxDownloadBytes_;        // cap before the free-space limit
};

}  // namespace qmz
