#pragma once

#include <stop_token>

#include "updater/UpdateManifest.hpp"

namespace qmz {

/// Where update checks get the release manifest. `fetchManifest()` blocks
/// (network I/O): call it off the main thread. It returns a manifest that
/// passed `validated()` or throws: `ManifestFetchError`, `UpdateManifestError`,
/// `HttpClientError` (transport; `cancelled` once a stop is requested on
/// `stop`).
class ManifestProvider {
 public:
  virtual ~ManifestProvider() = default;
  virtual UpdateManifest fetchManifest(std::stop_token stop = {}) const = 0;
};

}  // namespace qmz
