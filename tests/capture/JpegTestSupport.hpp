#pragma once

// Decodes a snapshot JPEG so tests can check its size and pixels.

#include <turbojpeg.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace qmz::testing {

struct DecodedImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> bgrx;  // 4 bytes per pixel, rows packed

  /// 0xRRGGBB at (x, y).
  std::uint32_t rgb(int x, int y) const {
    const std::uint8_t* p = bgrx.data() + (static_cast<std::size_t>(y) * width + x) * 4;
    return (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[1]) << 8) | p[0];
  }
};

inline std::optional<DecodedImage> decodeJpeg(const std::vector<std::uint8_t>& jpeg) {
  tjhandle handle = tjInitDecompress();
  if (!handle) return std::nullopt;
  DecodedImage image;
  int subsampling = 0;
  int colorspace = 0;
  std::optional<DecodedImage> result;
  if (tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &image.width, &image.height, &subsampling, &colorspace) ==
      0) {
    image.bgrx.resize(static_cast<std::size_t>(image.width) * image.height * 4);
    if (tjDecompress2(handle, jpeg.data(), jpeg.size(), image.bgrx.data(), image.width, 0, image.height, TJPF_BGRX,
                      0) == 0) {
      result = std::move(image);
    }
  }
  tjDestroy(handle);
  return result;
}

/// Whether two colours are within a JPEG's error of each other.
inline bool near(std::uint32_t a, std::uint32_t b, int tolerance = 24) {
  for (int shift = 0; shift < 24; shift += 8) {
    const int da = static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF);
    if (da > tolerance || da < -tolerance) return false;
  }
  return true;
}

}  // namespace qmz::testing
