/*
 * Derives a snapshot's pixel size and JPEG quality from the requested width and quality.
 */
#include "capture/SnapshotSizing.hpp"

#include <algorithm>
#include <cmath>

namespace qmz {

PixelSize snapshotOutputSize(std::int64_t sourceWidth, std::int64_t sourceHeight, std::int64_t targetWidth) {
  std::int64_t width = targetWidth < 2 ? 1 : targetWidth;
  if (sourceWidth <= 0 || sourceHeight <= 0) return {width, width};
  width = std::min(width, sourceWidth);
  // Divide first, as the clients compute it, so truncation lands the same way.
  const double exact = static_cast<double>(width) / static_cast<double>(sourceWidth) * static_cast<double>(sourceHeight);
  // A 1920 × 1080 source at width 800 gives 800 / 1920 × 1080 = 450; at width 333 it gives 187.3,
  // truncated to 187.
  std::int64_t height = static_cast<std::int64_t>(exact);
  if (height < 2) height = 1;
  return {width, height};
}

int snapshotJpegQuality(std::int64_t quality) {
  const double factor = std::max(std::min(static_cast<double>(quality) / 100.0, 1.0), 0.1);
  // A request of 5 becomes 10, 150 becomes 100, and 73 stays 73.
  return static_cast<int>(std::lround(factor * 100.0));
}

}  // namespace qmz
