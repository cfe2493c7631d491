#pragma once

// The certificate chain and key the device server presents, with its pin.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qmz {

using DERBytes = std::vector<std::uint8_t>;

struct TLSMaterial {
  DERBytes certificateDER;      // the server (leaf) certificate
  DERBytes rootCertificateDER;  // the root that signed it
  DERBytes privateKeyDER;       // the server key as PKCS#8 PrivateKeyInfo, as stored
  std::string pinSHA256Hex;     // pinForCertificate(certificateDER)

  /// The chain the device server presents: server certificate, then root.
  std::vector<DERBytes> certificateChainDER() const { return {certificateDER, rootCertificateDER}; }

  /// SHA-256 of the complete certificate DER (not of its public key) as 64
  /// lower-case hex digits: what devices pin the host by.
  static std::string pinForCertificate(std::span<const std::uint8_t> certificateDER);

  friend bool operator==(const TLSMaterial&, const TLSMaterial&) = default;
};

}  // namespace qmz
