#pragma once

#include "updater/UpdateManifest.hpp"

namespace qmz {

/// Where update checks get the release manifest. `fetchManifest()` blocks
/// (network I/O): call it off the main thread. It returns a manifest that
/// passed `validated()` or throws: `ManifestFetchError`, `UpdateManifestError`,
/// `HttpClientError` (transport).
class ManifestProvider {
 public:
  virtual ~ManifestProvider() = default;
  virtual UpdateManifest fetchManifest() const = 0;
};

}  // namespace qmz
