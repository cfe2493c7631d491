#pragma once

#include <cstdint>
#include <vector>

#include "capture/BgraImage.hpp"

namespace qmz {

/// Scales BGRA images into a buffer it keeps between calls; use from one
/// thread at a time.
class ImageScaler {
 public:
  /// `source` scaled to `width` × `height` (both at least 1), filtered. The
  /// result is valid until the next call. Returns `source` itself when the
  /// size already matches, and an empty image when scaling fails.
  BgraImage scale(const BgraImage& source, int width, int height);

 private:
  std::vector<std::uint8_t> buffer_;  // the last scaled image
};

}  // namespace qmz
