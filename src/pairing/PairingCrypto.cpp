/*
 * Wraps OpenSSL for the pairing secrets and encodings. Failures throw (random source, digest) or
 * give an empty optional (decoding), so no caller sees partial results. secureRandomBelow draws
 * from secureRandomBytes four bytes at a time. decodeBase64Strict accepts only text that
 * encodeBase64 would produce, so each byte sequence has exactly one accepted spelling.
 */
#include "pairing/PairingCrypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <limits>

namespace qmz {

namespace {

// Indexed by a 6-bit value; base64Value is its inverse, so both must keep this order.
constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/// Value of one base64 character, or -1.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::vector<std::uint8_t> secureRandomBytes(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  // A zero count returns an empty vector without calling RAND_bytes; a failed draw throws instead
  // of returning unfilled bytes.
  if (count > 0 && RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) {
    throw SecureRandomError("the secure random source failed");
  }
  return bytes;
}

std::uint32_t secureRandomBelow(std::uint32_t bound) {
  if (bound <= 1) return 0;
  // Draws at or above the largest multiple of `bound` are redrawn, so every
  // result is equally likely.
  const std::uint64_t range = std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1;
  // For bound 10: 4294967296 % 10 is 6, so limit is 4294967290 and the six largest draws are
  // redrawn.
  const std::uint64_t limit = range - range % bound;
  for (;;) {
    const auto bytes = secureRandomBytes(4);
    const std::uint64_t value = (std::uint64_t{bytes[0]} << 24) | (std::uint64_t{bytes[1]} << 16) |
                                (std::uint64_t{bytes[2]} << 8) | std::uint64_t{bytes[3]};
    if (value < limit) return static_cast<std::uint32_t>(value % bound);
  }
}

std::string encodeBase64(std::span<const std::uint8_t> bytes) {
  std::string text;
  // Four characters per started group of three bytes, e.g. 4 bytes take 8.
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) |
                            std::uint32_t{bytes[i + 2]};
    text += alphabet[(n >> 18) & 63];
    text += alphabet[(n >> 12) & 63];
    text += alphabet[(n >> 6) & 63];
    text += alphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) n |= std::uint32_t{bytes[i + 1]} << 8;
    text += alphabet[(n >> 18) & 63];
    text += alphabet[(n >> 12) & 63];
    // One leftover byte gives two characters and "==", two give three and "=": the byte 0xFF
    // becomes "/w==".
    text += rest == 2 ? alphabet[(n >> 6) & 63] : '=';
    text += '=';
  }
  return text;
}

std::optional<std::vector<std::uint8_t>> decodeBase64Strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // Padding is read only from the last two characters; an "=" elsewhere reaches base64Value and
  // fails. Empty text yields an empty vector.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const std::size_t pad = last ? padding : 0;
    std::uint32_t n = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      if (j >= 4 - pad) {
        n <<= 6;
        continue;
      }
      const int value = base64Value(text[i + j]);
      if (value < 0) return std::nullopt;  // also "=" anywhere but the final padding
      n = (n << 6) | static_cast<std::uint32_t>(value);
    }
    bytes.push_back(static_cast<std::uint8_t>(n >> 16));
    if (pad == 2) {
      // With "==" the second character carries four unused bits that must be zero: "/w==" gives
      // {0xFF}, "/x==" is refused.
      if ((n & 0xFFFF) != 0) return std::nullopt;  // stray bits: not the canonical text
      break;
    }
    bytes.push_back(static_cast<std::uint8_t>(n >> 8));
    if (pad == 1) {
      if ((n & 0xFF) != 0) return std::nullopt;
      break;
    }
    bytes.push_back(static_cast<std::uint8_t>(n));
  }
  return bytes;
}

std::string sha256Hex(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    // Only a broken OpenSSL installation gets here; nothing sensible remains.
    throw std::runtime_error("SHA-256 is unavailable");
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string result;
  result.reserve(2 * digest.size());
  for (unsigned char byte : digest) {
    result += hex[byte >> 4];
    result += hex[byte & 15];
  }
  return result;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  // Lengths are not secret here (hashes and base64 of fixed-size values).
  if (a.size() != b.size()) return false;
  // Two empty texts are equal without calling CRYPTO_memcmp; otherwise the time depends on the
  // length only.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace qmz
