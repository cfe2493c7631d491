#pragma once

#include <filesystem>
#include <functional>

#include "updater/UpdateManifest.hpp"

namespace qmz {

/// Called with a fraction from 0.0 to 1.0, from any thread.
using DownloadProgress = std::function<void(double fraction)>;

/// Fetches a release's disk image and proves its digest. `download` blocks
/// (network and disk): call it off the main thread. It returns the verified
/// file in the download folder, or throws (`DownloadError`, `HttpClientError`,
/// `FileError`).
class ReleaseDownloader {
 public:
  virtual ~ReleaseDownloader() = default;
  virtual std::filesystem::path download(const UpdateManifest::Release& release,
                                         const DownloadProgress& progress) = 0;
};

}  // namespace qmz
