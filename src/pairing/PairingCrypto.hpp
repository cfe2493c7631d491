#pragma once

// The small cryptographic helpers of pairing: secure random bytes, strict
// base64, SHA-256 digests in hexadecimal and constant-time comparison.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qmz {

/// The system's secure random source failed.
class SecureRandomError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// `count` bytes from the secure random source. Throws SecureRandomError.
std::vector<std::uint8_t> secureRandomBytes(std::size_t count);

/// A number drawn uniformly from [0, bound) from the secure random source.
std::uint32_t secureRandomBelow(std::uint32_t bound);

/// Standard base64 (alphabet with "+" and "/") with "=" padding, no line breaks.
std::string encodeBase64(std::span<const std::uint8_t> bytes);

/// Decodes standard base64 with padding and nothing else: the length is a
/// multiple of four, only the standard alphabet appears, "=" only as one or
/// two final characters, and the unused bits before the padding are zero.
/// White space, the URL-safe alphabet or missing padding yield nothing.
std::optional<std::vector<std::uint8_t>> decodeBase64Strict(std::string_view text);

/// SHA-256 of the UTF-8 text as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view text);

/// Equality of two texts in time independent of where they differ.
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace qmz
