/*
 * Turns a certificate's DER bytes into its pin by hashing them with SHA-256 and writing the digest
 * as hex.
 */
#include "tls/TLSMaterial.hpp"

#include <openssl/sha.h>

namespace qmz {

std::string TLSMaterial::pinForCertificate(std::span<const std::uint8_t> certificateDER) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(certificateDER.data(), certificateDER.size(), digest);
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * sizeof digest);
  for (unsigned char b : digest) {
    // High nibble first, so byte 0xA7 becomes "a7".
    hex.push_back(digits[b >> 4]);
    hex.push_back(digits[b & 0x0F]);
  }
  return hex;
}

}  // namespace qmz
