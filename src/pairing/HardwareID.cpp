#include "pairing/HardwareID.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <fstream>
#include <iterator>

#include "base/Utf8.hpp"
#include "protocol/Uuid.hpp"

namespace qmz {
namespace {

// Fixed per application: the derived id differs from every other
// application's id of the same machine.
constexpr Uuid::Bytes applicationID{0xb8, 0x67, 0x0f, 0x59, 0xe8, 0x19, 0x4f, 0xe4,
                                    0xbe, 0xdc, 0xce, 0xb9, 0x2a, 0x02, 0x38, 0xe1};

std::optional<std::string> readTrimmed(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return std::string(trimWhitespace(text));
}

// Firmware that leaves the field unset reports all zeros or all ones.
bool isPlaceholder(const Uuid& id) {
  bool zero = true, ones = true;
  for (auto b : id.bytes()) {
    zero = zero && b == 0x00;
    ones = ones && b == 0xFF;
  }
  return zero || ones;
}

std::optional<Uuid::Bytes> parseMachineID(const std::string& text) {
  if (text.size() != 32) return std::nullopt;
  Uuid::Bytes bytes{};
  for (std::size_t i = 0; i < 16; ++i) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return bytes;
}

// HMAC-SHA256 keyed by the machine id over the application id, cut to 16
// bytes and marked as a version 4, RFC 4122 variant UUID: the same
// construction as systemd's application-specific machine ids.
std::optional<Uuid> applicationSpecificID(const Uuid::Bytes& machineID) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), machineID.data(), static_cast<int>(machineID.size()), applicationID.data(),
            applicationID.size(), digest.data(), &length) ||
      length < 16) {
    return std::nullopt;
  }
  Uuid::Bytes bytes{};
  std::copy_n(digest.begin(), 16, bytes.begin());
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return Uuid(bytes);
}

}  // namespace

std::optional<std::string> HardwareID::platformUUID() { return platformUUID(Sources{}); }

std::optional<std::string> HardwareID::platformUUID(const Sources& sources) {
  if (auto text = readTrimmed(sources.productUUID)) {
    if (auto id = Uuid::parse(*text); id && !isPlaceholder(*id)) return id->string();
  }
  if (auto text = readTrimmed(sources.machineID)) {
    if (auto machineID = parseMachineID(*text); machineID && *machineID != Uuid::Bytes{}) {
      if (auto id = applicationSpecificID(*machineID)) return id->string();
    }
  }
  return std::nullopt;
}

}  // namespace qmz
