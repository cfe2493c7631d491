#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "updater/HttpClient.hpp"
#include "updater/ManifestProvider.hpp"

namespace qmz {

/// Fetches the manifest with one GET (no added headers, never from a cache):
/// a status outside 200-299 throws `ManifestFetchError::badStatus`, a body
/// that is no manifest `invalidPayload`, a manifest that fails `validated()`
/// its `UpdateManifestError`, a failed transfer the client's error.
/// Immutable; usable from any thread.
class HttpManifestProvider final : public ManifestProvider {
 public:
  /// A manifest larger than this is refused.
  static constexpr std::uint64_t kMaxManifestBytes = 1024 * 1024;

  HttpManifestProvider(std::string url, std::shared_ptr<HttpClient> client);

  UpdateManifest fetchManifest(std::stop_token stop = {}) const override;

  const std::string& url() const { return url_; }

 private:
  std::string url_;                      // the manifest address
  std::shared_ptr<HttpClient> client_;   // the transport
};

}  // namespace qmz
