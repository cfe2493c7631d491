/*
 * Tests QR generation by checking the PNG that QRCode::pngData returns at three levels: the IHDR
 * header bytes, the pixels decoded through libpng's simplified API, and the payload as zbarimg
 * reads it back. Scan tests use the QRCodeScan fixture, which skips when zbarimg is absent. The
 * size and failure tests need only libpng. decodePng turns any PNG into one grey byte per pixel so
 * tests can compare pixel values directly. On a read failure it returns an empty image, which
 * fails the width checks instead of crashing.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>

#include "pairing/IdentityTestSupport.hpp"
#include "pairing/QRCode.hpp"

namespace qmz {
namespace {

using testing::TempDir;

// Row-major grey pixels, one byte each. at() indexes y * width + x without bounds checks, so
// callers keep x and y inside the decoded size.
struct GreyImage {
  int width = 0, height = 0;
  std::vector<std::uint8_t> pixels;
  std::uint8_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y * width + x)]; }
};

// Header fields straight from the IHDR chunk: bit depth and colour type.
std::pair<int, int> pngDepthAndColourType(const std::vector<std::uint8_t>& png) {
  EXPECT_GE(png.size(), 26u);
  EXPECT_EQ(std::memcmp(png.data() + 12, "IHDR", 4), 0);
  // After the 8-byte signature and the chunk's 4-byte length and type, width and height take four
  // bytes each from offset 16. That puts bit depth at offset 24 and colour type at 25.
  return {png[24], png[25]};
}

GreyImage decodePng(const std::vector<std::uint8_t>& png) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  GreyImage result;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return result;
  // Setting PNG_FORMAT_GRAY before finish_read makes libpng convert whatever the file holds into
  // one 8-bit channel, so PNG_IMAGE_SIZE comes to width * height bytes.
  image.format = PNG_FORMAT_GRAY;
  result.width = static_cast<int>(image.width);
  result.height = static_cast<int>(image.height);
  result.pixels.resize(PNG_IMAGE_SIZE(image));
  // A failed finish returns an empty image, so tests see width 0 instead of a half-filled buffer.
  if (!png_image_finish_read(&image, nullptr, result.pixels.data(), 0, nullptr)) return GreyImage{};
  return result;
}

// What a phone's scanner reads back: the raw bytes of the symbol.
std::optional<std::string> scan(const std::vector<std::uint8_t>& png) {
  TempDir dir;
  auto file = dir / "qr.png";
  testing::writeFile(file, std::string(png.begin(), png.end()));
  // --raw prints only the decoded data without a symbology prefix, and -Sbinary asks zbar to keep
  // the bytes as they are, so the output can be compared byte for byte with the payload. The path
  // is single-quoted for the shell.
  auto output = testing::runCommand("zbarimg --raw -q -Sbinary '" + file.string() + "'");
  return output;
}

class QRCodeScan : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::haveTool("zbarimg")) GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
  }
};

TEST_F(QRCodeScan, PairingLinkRoundTripsAtFiveHundredTwelve) {
  std::string link =
      "quillmere://pair?v=1&host=192.168.1.20&port=47910&code=123456"
      "&pin_sha256=9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"
      "&preferred_route=lan&lan_host=192.168.1.20&tailscale_host=100.100.1.2"
      "&tailscale_hostname=workstation.tail1234.ts.net&hardware_id=4C4C4544-0042-3510-8053-B7C04F4B4D32";
  // Guards that the payload stays above 300 bytes, so the symbol squeezed into 512 pixels is a
  // dense one.
  ASSERT_GT(link.size(), 300u);
  auto png = QRCode::pngData(link, 512);

  EXPECT_EQ(pngDepthAndColourType(png), std::make_pair(8, 0));  // 8-bit greyscale
  auto image = decodePng(png);
  ASSERT_EQ(image.width, 512);
  ASSERT_EQ(image.height, 512);
  // Collecting the distinct values shows that scaling modules to the pixel grid left no
  // intermediate greys.
  std::set<std::uint8_t> values(image.pixels.begin(), image.pixels.end());
  EXPECT_EQ(values, (std::set<std::uint8_t>{0x00, 0xFF})) << "pure black on white";
  // The quiet zone is white; the top-left finder pattern's outer ring is black.
  EXPECT_EQ(image.at(0, 0), 0xFF);
  EXPECT_EQ(image.at(511, 511), 0xFF);
  int firstDark = 0;
  while (firstDark < 512 && image.at(firstDark, firstDark) == 0xFF) ++firstDark;
  EXPECT_GT(firstDark, 0);
  EXPECT_LT(firstDark, 64);

  EXPECT_EQ(scan(png), link);
}

TEST_F(QRCodeScan, NonAsciiAndBinaryPayloadsAreEncodedAsTheirBytes) {
  const std::string payloads[] = {
      "\u30da\u30a2\u30ea\u30f3\u30b0 \u2014 caf\u00e9 \U0001F600",  // Japanese, accents, emoji
      std::string("nul\0inside", 10),                                 // encodeString would stop here
      "0123456789",                                                   // would otherwise be numeric mode
  };
  // Each payload must come back unchanged, so the encoder has to store the exact bytes, including
  // the embedded NUL.
  for (const auto& payload : payloads) {
    EXPECT_EQ(scan(QRCode::pngData(payload, 300)), payload);
  }
}

TEST(QRCode, SizeIsExactAndFractionalSizesRoundUp) {
  // 300.5 must give 301, not 300. 1.0 shows that even a one-pixel image is produced instead of
  // being rejected.
  for (auto [size, edge] : {std::pair{64.0, 64}, {300.5, 301}, {1.0, 1}, {1000.0, 1000}}) {
    auto image = decodePng(QRCode::pngData("hello", size));
    EXPECT_EQ(image.width, edge) << size;
    EXPECT_EQ(image.height, edge) << size;
  }
}

TEST(QRCode, ImpossibleRequestsFailWithGenerationFailed) {
  // A return from pngData records a failure. Only a QRCodeError of kind generationFailed passes,
  // and any other exception escapes and fails the test.
  auto expectGenerationFailed = [](std::string_view payload, double size) {
    try {
      QRCode::pngData(payload, size);
      ADD_FAILURE() << "size " << size << ", payload of " << payload.size() << " bytes";
    } catch (const QRCodeError& e) {
      EXPECT_EQ(e.kind(), QRCodeError::Kind::generationFailed);
    }
  };
  // Zero, negative, NaN, infinite and over-maximum sizes all report the same kind, so a caller
  // cannot tell them apart by kind.
  expectGenerationFailed("hello", 0);
  expectGenerationFailed("hello", -5);
  expectGenerationFailed("hello", std::numeric_limits<double>::quiet_NaN());
  expectGenerationFailed("hello", std::numeric_limits<double>::infinity());
  expectGenerationFailed("hello", QRCode::maximumSize + 1);
  // Level M holds at most 2,331 bytes in byte mode (version 40).
  expectGenerationFailed(std::string(2332, 'x'), 512);
  // 2,331 bytes succeeding at the same 512-pixel size shows that the 2,332-byte failure comes from
  // symbol capacity, not from the requested size.
  EXPECT_NO_THROW(QRCode::pngData(std::string(2331, 'x'), 512));
}

}  // namespace
}  // namespace qmz
