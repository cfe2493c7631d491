/*
 * Generates, parses and prints 16-byte identifiers. random fills the bytes from OpenSSL and then
 * sets the version and variant bits. parse walks the 36 characters, skipping the hyphen positions
 * and pairing hex digits into bytes. string and lowercased share one formatter and differ only in
 * the digit table they pass.
 */
#include "protocol/Uuid.hpp"

#include <openssl/rand.h>

#include <stdexcept>

namespace qmz {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string format(const Uuid::Bytes& bytes, const char* digits) {
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Bytes 4, 6, 8 and 10 begin a new group, so the 32 digits plus 4 hyphens fill the 36
    // reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 0x0f]);
  }
  return text;
}

}  // namespace

Uuid Uuid::random() {
  Bytes bytes;
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // Without secure randomness nothing the host issues can be trusted.
    throw std::runtime_error("secure random source unavailable");
  }
  // Keeps the low nibble and sets the high one to 4: 0xAB becomes 0x4B.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  // Sets the top two bits to 10: 0xFF becomes 0xBF.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return Uuid(bytes);
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Bytes bytes{};
  std::size_t byte = 0;
  for (std::size_t i = 0; i < text.size();) {
    // The hyphens at 8, 13, 18 and 23 leave hex runs of even length, so text[i + 1] stays in range
    // and exactly 16 bytes are filled.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int hi = hexValue(text[i]);
    int lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[byte++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return Uuid(bytes);
}

std::string Uuid::string() const { return format(bytes_, "0123456789ABCDEF"); }

std::string Uuid::lowercased() const { return format(bytes_, "0123456789abcdef"); }

}  // namespace qmz
