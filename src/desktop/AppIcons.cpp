/*
 * Turns a window's _NET_WM_ICON data or a PNG file into a 128×128 RGBA PNG. Both sources are
 * converted to an RgbaImage and handed to encodeIcon, which enlarges small images with its own
 * bilinear filter, shrinks the rest with libyuv's box filter, and writes the result through
 * libpng's simplified API. Sources wider or taller than kMaxSourceSide are refused before any
 * pixel buffer is allocated. findIconFile picks the file that iconPNGFromFile then reads.
 */
#include "desktop/AppIcons.hpp"

#include <png.h>

#include <libyuv/scale_argb.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "desktop/DesktopEntries.hpp"

namespace qmz {

namespace {

namespace fs = std::filesystem;

// Caps a decoded source at 4096 × 4096 × 4 bytes, 64 MiB.
constexpr std::uint32_t kMaxSourceSide = 4096;  // larger icons are not read

/// RGBA pixels (R, G, B, A bytes) of `width` × `height`.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

/// Bilinear enlargement (the library's rounds a uniform colour down a
/// little when it enlarges); each sample weighs whole bytes alike.
void enlarge(const RgbaImage& source, std::vector<std::uint8_t>& out, int side) {
  for (int y = 0; y < side; ++y) {
    // Maps the output pixel's centre onto the source. For a 64-row source and side 128: y=0 gives
    // −0.25, clamped to 0; y=1 gives 0.25, so y0=0 and fy=0.25.
    const double sy = std::max(0.0, (y + 0.5) * source.height / side - 0.5);
    const std::uint32_t y0 = std::min<std::uint32_t>(static_cast<std::uint32_t>(sy), source.height - 1);
    // On the last row y1 equals y0, so that row repeats instead of reading past the buffer.
    const std::uint32_t y1 = std::min<std::uint32_t>(y0 + 1, source.height - 1);
    const double fy = sy - y0;
    for (int x = 0; x < side; ++x) {
      const double sx = std::max(0.0, (x + 0.5) * source.width / side - 0.5);
      const std::uint32_t x0 = std::min<std::uint32_t>(static_cast<std::uint32_t>(sx), source.width - 1);
      const std::uint32_t x1 = std::min<std::uint32_t>(x0 + 1, source.width - 1);
      const double fx = sx - x0;
      for (int c = 0; c < 4; ++c) {
        auto at = [&](std::uint32_t px, std::uint32_t py) { return double(source.pixels[(py * source.width + px) * 4 + c]); };
        const double top = at(x0, y0) * (1 - fx) + at(x1, y0) * fx;
        const double bottom = at(x0, y1) * (1 - fx) + at(x1, y1) * fx;
        // The weights sum to 1 and lround rounds to nearest, so a uniform colour comes out
        // unchanged.
        out[(y * side + x) * 4 + c] = static_cast<std::uint8_t>(std::lround(top * (1 - fy) + bottom * fy));
      }
    }
  }
}

std::optional<std::string> encodeIcon(const RgbaImage& source) {
  if (source.width == 0 || source.height == 0) return std::nullopt;
  std::vector<std::uint8_t> scaled(kAppIconSize * kAppIconSize * 4);
  // Taken when either side is below 128, so a 300×64 source goes through enlarge, which then also
  // narrows its width by sampling.
  if (source.width < kAppIconSize || source.height < kAppIconSize) {
    enlarge(source, scaled, kAppIconSize);
  } else if (libyuv::ARGBScale(source.pixels.data(), static_cast<int>(source.width * 4),
                               static_cast<int>(source.width), static_cast<int>(source.height), scaled.data(),
                               kAppIconSize * 4, kAppIconSize, kAppIconSize, libyuv::kFilterBox) != 0) {
    // The scaler treats the four bytes of a pixel alike, so RGBA scales as
    // its "ARGB" does.
    return std::nullopt;
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = kAppIconSize;
  image.height = kAppIconSize;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // The first call, given no buffer, only reports the needed size. The second call writes into a
  // buffer of that size.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, scaled.data(), 0, nullptr) || size == 0) {
    png_image_free(&image);
    return std::nullopt;
  }
  std::string png(size, '\0');
  if (!png_image_write_to_memory(&image, png.data(), &size, 0, scaled.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  // Trims the buffer to the byte count the second write reports.
  png.resize(size);
  return png;
}

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  // An empty value counts as unset.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// The order matters: findIconFile returns the first folder that has a given size, so user folders
// win over system ones.
std::vector<fs::path> iconFolders() {
  std::vector<fs::path> folders;
  if (auto user = userDataFolder()) folders.push_back(*user / "icons");
  if (auto home = environment("HOME")) folders.push_back(fs::path(*home) / ".icons");
  for (const auto& folder : systemDataFolders()) folders.push_back(folder / "icons");
  return folders;
}

bool isFile(const fs::path& path) {
  std::error_code error;
  // The error_code overload reports unreadable paths as "not a file" instead of throwing.
  return fs::is_regular_file(path, error);
}

}  // namespace

std::optional<std::string> iconPNGFromWindowIcon(const std::vector<std::uint32_t>& data) {
  // Pick the image first, then convert only that one.
  std::size_t best = data.size();
  std::uint32_t bestWidth = 0;
  std::uint32_t bestHeight = 0;
  for (std::size_t at = 0; at + 2 <= data.size();) {
    const std::uint32_t width = data[at];
    const std::uint32_t height = data[at + 1];
    // A malformed or oversized record ends the walk. Images after it are ignored, but any earlier
    // valid pick is kept.
    if (width == 0 || height == 0 || width > kMaxSourceSide || height > kMaxSourceSide) break;
    const std::size_t count = static_cast<std::size_t>(width) * height;
    // Safe subtraction because at + 2 <= size. It checks that the whole pixel block is present.
    if (data.size() - at - 2 < count) break;
    const bool bigEnough = width >= kAppIconSize && height >= kAppIconSize;
    const bool bestBigEnough = bestWidth >= kAppIconSize && bestHeight >= kAppIconSize;
    const std::uint64_t area = static_cast<std::uint64_t>(width) * height;
    const std::uint64_t bestArea = static_cast<std::uint64_t>(bestWidth) * bestHeight;
    // For images of 48, 256 and 128 pixels in that order: 48 is taken first, 256 replaces it
    // because it is big enough and 48 is not, and 128 replaces 256 because it is smaller.
    if (best == data.size() || (bigEnough && (!bestBigEnough || area < bestArea)) ||
        (!bigEnough && !bestBigEnough && area > bestArea)) {
      best = at;
      bestWidth = width;
      bestHeight = height;
    }
    at += 2 + count;
  }
  if (best == data.size()) return std::nullopt;
  RgbaImage image{bestWidth, bestHeight, {}};
  image.pixels.resize(static_cast<std::size_t>(bestWidth) * bestHeight * 4);
  const std::uint32_t* argb = data.data() + best + 2;
  for (std::size_t i = 0; i < static_cast<std::size_t>(bestWidth) * bestHeight; ++i) {
    const std::uint32_t pixel = argb[i];
    // ARGB to RGBA bytes: pixel 0x80FF0000 becomes R=0xFF, G=0, B=0, A=0x80.
    image.pixels[i * 4 + 0] = static_cast<std::uint8_t>(pixel >> 16);
    image.pixels[i * 4 + 1] = static_cast<std::uint8_t>(pixel >> 8);
    image.pixels[i * 4 + 2] = static_cast<std::uint8_t>(pixel);
    image.pixels[i * 4 + 3] = static_cast<std::uint8_t>(pixel >> 24);
  }
  return encodeIcon(image);
}

std::optional<std::string> iconPNGFromFile(const fs::path& file) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, file.c_str())) {
    png_image_free(&image);
    return std::nullopt;
  }
  if (image.width == 0 || image.height == 0 || image.width > kMaxSourceSide || image.height > kMaxSourceSide) {
    png_image_free(&image);
    return std::nullopt;
  }
  // Must be set before PNG_IMAGE_SIZE, which depends on the format. It makes libpng convert any
  // source layout to 8-bit RGBA.
  image.format = PNG_FORMAT_RGBA;
  RgbaImage rgba{image.width, image.height, {}};
  rgba.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgba.pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return encodeIcon(rgba);
}

std::optional<fs::path> findIconFile(const std::string& icon) {
  if (icon.empty()) return std::nullopt;
  fs::path named(icon);
  if (named.is_absolute()) {
    if (named.extension() == ".png" && isFile(named)) return named;
    return std::nullopt;
  }
  // Names with a slash, or "." and "..", are refused, so lookups stay inside the icon folders.
  if (icon.find('/') != std::string::npos || icon == "." || icon == "..") return std::nullopt;
  const std::string file = named.extension() == ".png" ? icon : icon + ".png";
  static constexpr std::array<const char*, 10> kSizes = {"128x128", "256x256", "512x512", "192x192", "96x96",
                                                         "72x72",   "64x64",   "48x48",   "32x32",   "24x24"};
  const auto folders = iconFolders();
  // Size is the outer loop: a 128-pixel icon in any folder beats a 256-pixel one in the first
  // folder.
  for (const char* size : kSizes) {
    for (const auto& folder : folders) {
      fs::path candidate = folder / "hicolor" / size / "apps" / file;
      if (isFile(candidate)) return candidate;
    }
  }
  for (const auto& folder : folders) {
    // The parent of <data>/icons gives <data>/pixmaps; for ~/.icons it gives ~/pixmaps.
    fs::path candidate = folder.parent_path() / "pixmaps" / file;
    if (isFile(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace qmz
