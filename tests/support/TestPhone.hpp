#pragma once

// A phone for end-to-end tests: its own P-256 key, and the public key and
// signatures in the form devices send them. Made with OpenSSL alone, so the
// tests do not lean on the host's own signing code.

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstddef>
#include <string>

namespace qmz::testing {

inline std::string base64(const unsigned char* bytes, std::size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(length));
  return out;
}

/// A phone: its own P-256 key, signing with OpenSSL's ECDSA over SHA-256.
class Phone {
 public:
  Phone() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")) {}
  ~Phone() { EVP_PKEY_free(key_); }
  Phone(const Phone&) = delete;
  Phone& operator=(const Phone&) = delete;

  std::string publicKey() const {
    unsigned char point[65];
    std::size_t length = 0;
    EVP_PKEY_get_octet_string_param(key_, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &length);
    return base64(point, length);
  }
  std::string sign(const std::string& message) const {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    unsigned char signature[128];
    std::size_t length = sizeof signature;
    EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key_);
    EVP_DigestSign(context, signature, &length, reinterpret_cast<const unsigned char*>(message.data()),
                   message.size());
    EVP_MD_CTX_free(context);
    return base64(signature, length);
  }

 private:
  EVP_PKEY* key_;
};

}  // namespace qmz::testing
