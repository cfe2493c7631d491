/*
 * Builds the arrow pointer from a character grid enlarged by a whole factor, and caches one image
 * per factor. arrowCursor hands out references into that cache under a mutex. drawCursor
 * alpha-blends any premultiplied ARGB cursor onto a BGRX frame, clipped at every edge, and writes
 * only the three colour bytes of each pixel.
 */
#include "capture/CursorOverlay.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <mutex>
#include <string_view>

namespace qmz {
namespace {

// 'X' outline, '.' fill, ' ' transparent; the tip is the top-left pixel.
constexpr std::array<std::string_view, 21> arrowRows = {
    "X",
    "XX",
    "X.X",
    "X..X",
    "X...X",
    "X....X",
    "X.....X",
    "X......X",
    "X.......X",
    "X........X",
    "X.........X",
    "X..........X",
    "X......XXXXX",
    "X...X..X",
    "X..XX..X",
    "X.X  X..X",
    "XX   X..X",
    "X     X..X",
    "      X..X",
    "       X..X",
    "       XXX",
};

CursorImage makeArrow(int factor) {
  CursorImage cursor;
  int baseWidth = 0;
  // The width comes from the longest row; shorter rows are padded with transparent pixels below.
  for (auto row : arrowRows) baseWidth = std::max(baseWidth, static_cast<int>(row.size()));
  cursor.width = baseWidth * factor;
  cursor.height = static_cast<int>(arrowRows.size()) * factor;
  cursor.pixels.assign(static_cast<std::size_t>(cursor.width * cursor.height), 0);
  for (int y = 0; y < cursor.height; ++y) {
    // Nearest-neighbour enlarging: with factor 2, output pixel (5, 3) reads column 2 of grid row
    // 1.
    std::string_view row = arrowRows[static_cast<std::size_t>(y / factor)];
    for (int x = 0; x < cursor.width; ++x) {
      const std::size_t column = static_cast<std::size_t>(x / factor);
      const char c = column < row.size() ? row[column] : ' ';
      std::uint32_t pixel = 0;
      // hotX and hotY stay zero, so the hot spot is the tip at every factor.
      if (c == 'X') pixel = 0xFF000000u;
      if (c == '.') pixel = 0xFFFFFFFFu;
      cursor.pixels[static_cast<std::size_t>(y * cursor.width + x)] = pixel;
    }
  }
  return cursor;
}

}  // namespace

const CursorImage& arrowCursor(double scale) {
  // lround sends 1.4 to 1 and 2.5 to 3; the clamp caps it at 8, so the cache holds at most eight
  // images.
  const int factor = std::clamp(static_cast<int>(std::lround(scale)), 1, 8);
  static std::mutex mutex;
  static std::map<int, CursorImage> made;
  std::lock_guard lock(mutex);
  auto it = made.find(factor);
  if (it == made.end()) it = made.emplace(factor, makeArrow(factor)).first;
  return it->second;  // map nodes never move, so the reference stays valid
}

void drawCursor(const BgraImage& image, const CursorImage& cursor, int x, int y) {
  if (image.empty() || cursor.width <= 0 || cursor.height <= 0) return;
  const int left = x - cursor.hotX;
  const int top = y - cursor.hotY;
  // With hotX 0 drawn at x = −3, left is −3 and firstColumn 3, so three columns are skipped. With
  // an image height of 100 and top 90, lastRow is min(21, 10) = 10.
  const int firstRow = std::max(0, -top);
  const int lastRow = std::min(cursor.height, image.height - top);
  const int firstColumn = std::max(0, -left);
  const int lastColumn = std::min(cursor.width, image.width - left);
  for (int cy = firstRow; cy < lastRow; ++cy) {
    std::uint8_t* out = image.row(top + cy) + static_cast<std::ptrdiff_t>(left + firstColumn) * 4;
    const std::uint32_t* in = cursor.pixels.data() + static_cast<std::ptrdiff_t>(cy) * cursor.width;
    for (int cx = firstColumn; cx < lastColumn; ++cx, out += 4) {
      const std::uint32_t pixel = in[cx];
      const std::uint32_t alpha = pixel >> 24;
      // A fully transparent pixel leaves the destination untouched.
      if (alpha == 0) continue;
      const std::uint32_t keep = 255 - alpha;
      // Premultiplied source over opaque destination; the cap guards against
      // a source that is not really premultiplied.
      for (int channel = 0; channel < 3; ++channel) {
        const std::uint32_t source = (pixel >> (8 * channel)) & 0xFF;
        // Channel 0 is the low byte of the ARGB word (blue), matching byte 0 of a BGRX pixel. For
        // alpha 128, source 128 and destination 200: keep is 127, and (200·127 + 127) / 255 = 100,
        // so the result is 228.
        out[channel] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, source + (out[channel] * keep + 127) / 255));
      }
    }
  }
}

}  // namespace qmz
