#pragma once

// A device with its own P-256 key, for signing session proofs in tests.

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "pairing/PairingCrypto.hpp"

namespace qmz::testing {

class TestDevice {
 public:
  TestDevice() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")) {
    if (key_ == nullptr) throw std::runtime_error("key generation failed");
  }
  ~TestDevice() { EVP_PKEY_free(key_); }
  TestDevice(const TestDevice&) = delete;
  TestDevice& operator=(const TestDevice&) = delete;

  /// The 65-byte uncompressed point.
  std::vector<std::uint8_t> point() const {
    std::vector<std::uint8_t> bytes(65);
    std::size_t length = 0;
    EVP_PKEY_get_octet_string_param(key_, OSSL_PKEY_PARAM_PUB_KEY, bytes.data(), bytes.size(),
                                    &length);
    bytes.resize(length);
    return bytes;
  }
  std::string publicKey() const { return encodeBase64(point()); }

  /// The 33-byte compressed form of the same point.
  std::vector<std::uint8_t> compressedPoint() const {
    auto full = point();
    std::vector<std::uint8_t> bytes(full.begin(), full.begin() + 33);
    bytes[0] = (full[64] & 1) ? 0x03 : 0x02;
    return bytes;
  }

  /// DER-encoded ECDSA signature over SHA-256 of `message`.
  std::vector<std::uint8_t> sign(std::string_view message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::vector<std::uint8_t> signature(80);
    std::size_t length = signature.size();
    if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_) != 1 ||
        EVP_DigestSign(ctx, signature.data(), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
      EVP_MD_CTX_free(ctx);
      throw std::runtime_error("signing failed");
    }
    EVP_MD_CTX_free(ctx);
    signature.resize(length);
    return signature;
  }
  std::string signBase64(std::string_view message) const { return encodeBase64(sign(message)); }

  /// The same signature as 64 raw bytes: r then s, 32 bytes each.
  static std::vector<std::uint8_t> rawForm(const std::vector<std::uint8_t>& der) {
    const unsigned char* cursor = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size()));
    std::vector<std::uint8_t> raw(64);
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw.data() + 32, 32);
    ECDSA_SIG_free(sig);
    return raw;
  }

  EVP_PKEY* key() const { return key_; }

 private:
  EVP_PKEY* key_;  // the device's key pair
};

}  // namespace qmz::testing
