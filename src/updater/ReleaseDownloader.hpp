#pragma once

#include <filesystem>
#include <functional>
#include <stop_token>

#include "updater/UpdateManifest.hpp"

namespace qmz {

/// Called with a fraction from 0.0 to 1.0, from any thread.
using DownloadProgress = std::function<void(double fraction)>;

/// Fetches a release's disk image and proves its digest. `download` blocks
/// (network and disk): call it off the main thread. It returns the verified
/// file in the download folder, or throws (`DownloadError`, `HttpClientError`,
/// `FileError`). A stop requested on `stop` ends it promptly with
/// `HttpClientError::cancelled()` and leaves no partial file.
class ReleaseDownloader {
 public:
  virtual ~ReleaseDownloader() = default;
  virtual std::filesystem::path download(const UpdateManifest::Release& release, const DownloadProgress& progress,
                                         std::stop_token stop = {}) = 0;
};

}  // namespace qmz
