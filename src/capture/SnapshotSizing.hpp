#pragma once

#include <cstdint>

namespace qmz {

struct PixelSize {
  std::int64_t width = 0;
  std::int64_t height = 0;

  friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

/// The size of a snapshot image: the requested width (1 when below 2), never
/// wider than the source; the height keeps the source's aspect ratio,
/// truncated, and is at least 1. A source without area gives a square of the
/// requested width.
PixelSize snapshotOutputSize(std::int64_t sourceWidth, std::int64_t sourceHeight, std::int64_t targetWidth);

/// The JPEG quality (10...100) for a requested quality in percent: the
/// compression factor quality / 100 is limited to 0.1...1.0.
int snapshotJpegQuality(std::int64_t quality);

}  // namespace qmz
