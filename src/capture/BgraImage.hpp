#pragma once

#include <cstdint>

namespace qmz {

/// A view of 32-bit pixels in memory order B, G, R, X (X ignored), rows
/// `stride` bytes apart. The view owns nothing.
struct BgraImage {
  std::uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;  // bytes per row, at least width * 4

  std::uint8_t* row(int y) const { return data + static_cast<std::ptrdiff_t>(y) * stride; }
  bool empty() const { return data == nullptr || width <= 0 || height <= 0; }
};

}  // namespace qmz
