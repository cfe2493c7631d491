#pragma once

// The pairing link as a QR code image.

#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace qmz {

/// Why no QR image could be made.
class QRCodeError : public std::runtime_error {
 public:
  enum class Kind {
    generationFailed,  // no symbol (e.g. the payload is too long), or no image of that size
    pngEncodeFailed,   // the bitmap could not be written as PNG
  };

  QRCodeError(Kind kind, const char* message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;  // which of the failures above
};

class QRCode {
 public:
  /// A `size` by `size` PNG (8-bit grey, black modules on white) of a QR code
  /// holding the UTF-8 bytes of `payload` in byte mode, error correction M,
  /// the smallest version that fits, with a four-module quiet zone. Modules
  /// are scaled by nearest neighbour; a fractional size is rounded up.
  static std::vector<std::uint8_t> pngData(std::string_view payload, double size);

  /// The largest edge accepted, so a wild size cannot exhaust memory.
  static constexpr int maximumSize = 8192;
};

}  // namespace qmz
