#pragma once

// A release bundle's seal: the file "Contents/CodeSignature/seal" lists every
// file, folder and symbolic link of the bundle (the seal itself excepted)
// with its type, permission bits, size and SHA-256 (link targets for links),
// and ends in an Ed25519 signature over that list. A bundle verifies only
// when the list matches the tree exactly (nothing missing, changed or added)
// and the signature verifies with the release public key the host was built
// with; a key found in the download is never used.
//
// Seal text, one entry per line, sorted by path (byte order), paths and link
// targets percent-encoded (every byte outside [A-Za-z0-9._+-/@,=~]):
//   quillmere-seal 1
//   d 0755 Contents
//   f 0755 1234 <64 hex digits> Contents/MacOS/quillmere-host
//   l <target> Contents/Resources/link
//   signature <128 hex digits>
// The signature covers every byte before the "signature " line.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qmz {

/// Why a seal was refused or could not be made; the text names the path.
class BundleSealError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace BundleSeal {

inline constexpr std::string_view kSealPath = "Contents/CodeSignature/seal";

/// The release public key built into the host (64 hex digits; the CMake cache
/// variable QMZ_RELEASE_PUBLIC_KEY). Empty when the build has none: then no
/// bundle verifies.
const std::string& builtInPublicKey();

/// A new Ed25519 key pair: the private key as PKCS#8 PEM, the public key as
/// 64 hex digits.
struct KeyPair {
  std::string privateKeyPem;
  std::string publicKeyHex;
};
KeyPair generateKeyPair();
/// The public key (hex) of a PKCS#8 PEM private key. Throws BundleSealError.
std::string publicKeyOf(std::string_view privateKeyPem);

/// The unsigned list for `bundle` as it is now. Throws BundleSealError for a
/// file type a release may not hold (device, FIFO, socket) or a set-id bit.
std::string describeTree(const std::filesystem::path& bundle);

/// Writes the seal into `bundle`, signed with `privateKeyPem`.
void seal(const std::filesystem::path& bundle, std::string_view privateKeyPem);

/// Checks `bundle` against its seal and `publicKeyHex`; the bundle folder and
/// the seal file may not be writable by group or others. Throws
/// BundleSealError naming what failed and where.
void verify(const std::filesystem::path& bundle, std::string_view publicKeyHex);

}  // namespace BundleSeal
}  // namespace qmz
