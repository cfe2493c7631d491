#pragma once

#include <cstdint>
#include <vector>

#include "capture/BgraImage.hpp"

namespace qmz {

/// A pointer image: premultiplied 0xAARRGGBB pixels, row by row, and the hot
/// spot (the pixel that points) from its top-left corner.
struct CursorImage {
  int width = 0;
  int height = 0;
  int hotX = 0;
  int hotY = 0;
  std::vector<std::uint32_t> pixels;
};

/// The plain arrow pointer (black outline, white fill, hot spot at its tip),
/// its pixels multiplied by `scale` (at least 1, rounded).
const CursorImage& arrowCursor(double scale = 1.0);

/// Blends `cursor` over `image` so that its hot spot lands on pixel
/// (`x`, `y`); the parts outside the image are cut off.
void drawCursor(const BgraImage& image, const CursorImage& cursor, int x, int y);

}  // namespace qmz
