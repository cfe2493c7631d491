#pragma once

// A paired device's P-256 public key, and the check of its signatures.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace qmz {

class DeviceKey {
 public:
  /// Size of the uncompressed X9.63 point: 0x04, then X and Y (32 bytes each).
  static constexpr std::size_t x963Size = 65;

  /// Accepts exactly the uncompressed form of a point on P-256. Compressed
  /// and hybrid forms, other lengths and points off the curve yield nothing.
  static std::optional<DeviceKey> fromX963(std::span<const std::uint8_t> bytes);

  ~DeviceKey();
  DeviceKey(DeviceKey&& other) noexcept;
  DeviceKey& operator=(DeviceKey&& other) noexcept;
  DeviceKey(const DeviceKey&) = delete;
  DeviceKey& operator=(const DeviceKey&) = delete;

  /// The key re-encoded as a 65-byte uncompressed point.
  std::vector<std::uint8_t> x963() const;

  /// True when `signature` is a DER-encoded ECDSA signature by this key over
  /// the SHA-256 of `message`. Only canonical DER counts: trailing bytes,
  /// long-form lengths, padded integers and raw r||s values are refused.
  bool verify(std::string_view message, std::span<const std::uint8_t> signature) const;

  /// True when `der` is exactly the canonical DER encoding of an ECDSA
  /// signature (it decodes completely and re-encodes to the same bytes).
  /// Checked here rather than left to whichever crypto provider verifies.
  static bool isCanonicalDerSignature(std::span<const std::uint8_t> der);

 private:
  struct Handle;
  explicit DeviceKey(std::unique_ptr<Handle> handle);

  std::unique_ptr<Handle> handle_;  // owns the OpenSSL key
};

}  // namespace qmz
