/*
 * Turns a payload into a PNG picture of its QR symbol. libqrencode builds the symbol at
 * error-correction level M. The symbol plus a four-module white margin is scaled by nearest
 * neighbour onto a square grey image of the requested edge. libpng's simplified API then writes
 * that image to memory, and invalid sizes or encoder failures throw QRCodeError with
 * generationFailed or pngEncodeFailed.
 */
#include "pairing/QRCode.hpp"

#include <png.h>
#include <qrencode.h>

#include <cmath>
#include <cstring>
#include <memory>

namespace qmz {
namespace {

constexpr int quietZone = 4;  // modules of white around the symbol, as ISO/IEC 18004 asks

struct QRcodeDeleter {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

std::vector<std::uint8_t> QRCode::pngData(std::string_view payload, double size) {
  using Kind = QRCodeError::Kind;
  if (!std::isfinite(size) || size <= 0 || size > maximumSize) {
    throw QRCodeError(Kind::generationFailed, "the QR image size is out of range");
  }
  // Fractional sizes round up: 200.5 gives a 201-pixel edge.
  const int edge = static_cast<int>(std::ceil(size));

  // Byte mode over the exact bytes: encodeData, unlike encodeString, neither
  // stops at a NUL nor switches to kanji or alphanumeric segments.
  std::unique_ptr<QRcode, QRcodeDeleter> code(QRcode_encodeData(
      static_cast<int>(payload.size()), reinterpret_cast<const unsigned char*>(payload.data()), 0, QR_ECLEVEL_M));
  if (!code || code->width <= 0) throw QRCodeError(Kind::generationFailed, "no QR symbol for the payload");

  const int modules = code->width + 2 * quietZone;
  std::vector<int> index(static_cast<std::size_t>(edge));
  for (int p = 0; p < edge; ++p) {
    // Nearest neighbour: the module under the pixel's centre.
    index[static_cast<std::size_t>(p)] = static_cast<int>((2LL * p + 1) * modules / (2LL * edge));
  }
  // Starts all white so margin pixels, skipped below, stay white.
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(edge) * static_cast<std::size_t>(edge), 0xFF);
  for (int y = 0; y < edge; ++y) {
    int my = index[static_cast<std::size_t>(y)] - quietZone;
    if (my < 0 || my >= code->width) continue;
    for (int x = 0; x < edge; ++x) {
      int mx = index[static_cast<std::size_t>(x)] - quietZone;
      if (mx < 0 || mx >= code->width) continue;
      // Bit 0 of each module byte says dark.
      if (code->data[my * code->width + mx] & 0x01) {
        pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(edge) + static_cast<std::size_t>(x)] = 0x00;
      }
    }
  }

  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(edge);
  image.height = static_cast<png_uint_32>(edge);
  image.format = PNG_FORMAT_GRAY;
  png_alloc_size_t length = 0;
  // A null buffer asks only for the needed length; the second call writes into a buffer of that
  // size.
  if (!png_image_write_to_memory(&image, nullptr, &length, 0, pixels.data(), 0, nullptr) || length == 0) {
    png_image_free(&image);
    throw QRCodeError(Kind::pngEncodeFailed, "the QR image could not be encoded as PNG");
  }
  std::vector<std::uint8_t> png(length);
  if (!png_image_write_to_memory(&image, png.data(), &length, 0, pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    throw QRCodeError(Kind::pngEncodeFailed, "the QR image could not be encoded as PNG");
  }
  // Keeps just the bytes the second call reported writing.
  png.resize(length);
  return png;
}

}  // namespace qmz
