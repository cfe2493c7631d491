/*
 * Helpers for certificate tests that hold OpenSSL objects in unique_ptr owners with matching free
 * calls, so each parse or forge frees its result on scope exit. DER bytes go in through parseX509
 * and parseKey and come back out through encode and derOf; forgeLeaf builds a signed certificate
 * for those paths to read.
 */
#pragma once

// OpenSSL helpers for the certificate tests: parsing DER, reading extension
// bytes, and forging leaf certificates with chosen extensions.

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tls/TLSMaterial.hpp"

namespace qmz::testing {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

inline X509Ptr parseX509(const DERBytes& der) {
  const unsigned char* in = der.data();
  // d2i_X509 yields null for bytes that are not a certificate, so callers get an empty owner
  // rather than an exception.
  return X509Ptr(d2i_X509(nullptr, &in, static_cast<long>(der.size())));
}

inline PKeyPtr parseKey(const DERBytes& der) {
  const unsigned char* in = der.data();
  return PKeyPtr(d2i_AutoPrivateKey(nullptr, &in, static_cast<long>(der.size())));
}

template <typename T, typename Encode>
DERBytes encode(const T* value, Encode i2d) {
  // The first call with a null output only measures; the second writes into the sized buffer and
  // advances out past it.
  int length = i2d(value, nullptr);
  if (length <= 0) return {};
  DERBytes bytes(static_cast<std::size_t>(length));
  unsigned char* out = bytes.data();
  i2d(value, &out);
  return bytes;
}

inline DERBytes derOf(const X509* certificate) { return encode(certificate, i2d_X509); }

inline DERBytes bytesFromHex(const std::string& hex) {
  DERBytes bytes;
  // Pairs of digits become bytes. A space steps back one so the next += 2 moves one place, e.g.
  // "0a 1b" reads i=0, then i=3; a lone trailing digit is dropped.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    if (hex[i] == ' ') {
      --i;
      continue;
    }
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

inline DERBytes bytesOf(const std::string& text) { return DERBytes(text.begin(), text.end()); }

/// A version 3 certificate for `key` with the given extensions (OpenSSL
/// configuration texts such as {NID_ext_key_usage, "serverAuth"}), signed by
/// `issuerKey` in the name of `issuer` when given, else self-signed.
inline X509Ptr forgeLeaf(EVP_PKEY* key, const std::vector<std::pair<int, std::string>>& extensions,
                         EVP_PKEY* issuerKey = nullptr, const X509* issuer = nullptr) {
  X509Ptr certificate(X509_new());
  X509_set_version(certificate.get(), X509_VERSION_3);
  // Every forged certificate carries serial 7 and the same subject name.
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 7);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Quillmere Host"), -1, -1, 0);
  // Without an issuer, the certificate names itself as issuer, matching the self-signature below.
  X509_set_issuer_name(certificate.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
  // Valid from now for one hour.
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600);
  X509_set_pubkey(certificate.get(), key);
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* extension = X509V3_EXT_nconf_nid(nullptr, nullptr, nid, value.c_str());
    X509_add_ext(certificate.get(), extension, -1);
    X509_EXTENSION_free(extension);
  }
  // Signs with the issuer's key when given, otherwise with the certificate's own key.
  X509_sign(certificate.get(), issuerKey ? issuerKey : key, EVP_sha256());
  return certificate;
}

}  // namespace qmz::testing
