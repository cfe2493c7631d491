/*
 * Makes and checks Ed25519 seals over a bundle folder with OpenSSL. describeEntries turns the tree
 * into one text line per entry, sorted by path, giving kind, mode, size, SHA-256 and
 * percent-encoded name. seal() signs that list and writes it with a hex signature line to
 * kSealPath inside the bundle. verify() checks the folder's and seal file's permissions, verifies
 * the signature before reading any line of the list, then compares the list entry by entry with a
 * fresh description. Keys come in two forms: private keys as PEM, public keys as 32 raw bytes in
 * hex.
 */
#include "updater/BundleSeal.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <system_error>
#include <vector>

#include "base/PrivateFiles.hpp"
#include "updater/UpdateDownloader.hpp"

#ifndef QMZ_RELEASE_PUBLIC_KEY
#define QMZ_RELEASE_PUBLIC_KEY ""
#endif

namespace qmz::BundleSeal {
namespace {

namespace fs = std::filesystem;

// Every list starts with this line; verify rejects a signed list that does not.
constexpr std::string_view kHeader = "quillmere-seal 1\n";
constexpr std::string_view kSignaturePrefix = "signature ";

// Deleters that let unique_ptr own OpenSSL objects and free them on every exit path, throws
// included.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Lower-case, two digits per byte: 0xA5 becomes "a5".
std::string toHex(const unsigned char* bytes, std::size_t length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (std::size_t i = 0; i < length; ++i) {
    hex.push_back(kDigits[bytes[i] >> 4]);
    hex.push_back(kDigits[bytes[i] & 0xf]);
  }
  return hex;
}

// Accepts either case. Odd length or any non-hex character gives nullopt; empty input gives an
// empty vector.
std::optional<std::vector<unsigned char>> fromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<unsigned char> bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int high = digit(hex[i]);
    int low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<unsigned char>(high * 16 + low));
  }
  return bytes;
}

// Space and '%' are not plain, so encoded names never contain a space, which lets verify split a
// line at its last space, and a literal '%' can't be mistaken for an escape.
bool isPlainPathByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("._+-/@,=~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Example: "a b%" becomes "a%20b%25".
std::string percentEncode(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string encoded;
  for (unsigned char c : text) {
    if (isPlainPathByte(c)) {
      encoded.push_back(static_cast<char>(c));
    } else {
      encoded.push_back('%');
      encoded.push_back(kDigits[c >> 4]);
      encoded.push_back(kDigits[c & 0xf]);
    }
  }
  return encoded;
}

std::string modeText(mode_t mode) {
  char text[8];
  // Four octal digits including set-id and sticky bits, so 0755 gives "0755" and 04755 gives
  // "4755"; 8 bytes hold the at most 4 digits plus NUL.
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

/// One line per entry, keyed by the bundle-relative path.
std::map<std::string, std::string> describeEntries(const fs::path& bundle) {
  std::map<std::string, std::string> entries;
  std::error_code ec;
  // With no follow option, links to folders are listed as links and not descended into.
  fs::recursive_directory_iterator it(bundle, fs::directory_options::none, ec);
  if (ec) throw BundleSealError("cannot read the bundle " + bundle.string() + ": " + ec.message());
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) throw BundleSealError("cannot read the bundle " + bundle.string() + ": " + ec.message());
    const fs::path& path = it->path();
    // Example: bundle /b and entry /b/Contents/x give "Contents/x", with '/' as separator on every
    // platform.
    const std::string relative = path.lexically_relative(bundle).generic_string();
    // The seal file is left out of its own list, so writing it does not change what it describes.
    if (relative == kSealPath) continue;
    struct stat info {};
    // lstat describes a link itself, not what it points to.
    if (::lstat(path.c_str(), &info) != 0) throw BundleSealError("cannot read " + relative);
    const std::string name = percentEncode(relative);
    // Any set-user or set-group bit makes the whole bundle unsealable and unverifiable.
    if (info.st_mode & (S_ISUID | S_ISGID)) throw BundleSealError("set-id bit on " + relative);
    if (S_ISDIR(info.st_mode)) {
      entries[relative] = "d " + modeText(info.st_mode) + " " + name;
    } else if (S_ISREG(info.st_mode)) {
      std::string digest;
      try {
        digest = UpdateDownloader::sha256Hex(path);
      } catch (const std::exception& e) {
        throw BundleSealError("cannot read " + relative + ": " + e.what());
      }
      entries[relative] = "f " + modeText(info.st_mode) + " " + std::to_string(info.st_size) + " " + digest +
                          " " + name;
    } else if (S_ISLNK(info.st_mode)) {
      auto target = fs::read_symlink(path, ec);
      if (ec) throw BundleSealError("cannot read the link " + relative);
      // The link target is encoded too, so the line keeps a single unencoded space before the
      // name.
      entries[relative] = "l " + percentEncode(target.string()) + " " + name;
    } else {
      throw BundleSealError("not a file, folder or link: " + relative);
    }
  }
  return entries;
}

Pkey publicKeyFromHex(std::string_view hex) {
  auto bytes = fromHex(hex);
  // Only exactly 64 hex digits, that is 32 bytes, make a key; anything else gives null.
  if (!bytes || bytes->size() != 32) return nullptr;
  return Pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes->data(), bytes->size()));
}

Pkey privateKeyFromPem(std::string_view pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  // No password callback or passphrase is given, so only an unencrypted PEM key can be read.
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return nullptr;
  return key;
}

std::string rawPublicKeyHex(EVP_PKEY* key) {
  unsigned char raw[32];
  std::size_t length = sizeof raw;
  // An Ed25519 public key is 32 bytes, giving 64 hex digits.
  if (EVP_PKEY_get_raw_public_key(key, raw, &length) != 1 || length != sizeof raw) {
    throw BundleSealError("cannot read the public key");
  }
  return toHex(raw, length);
}

}  // namespace

const std::string& builtInPublicKey() {
  static const std::string key = QMZ_RELEASE_PUBLIC_KEY;
  return key;
}

KeyPair generateKeyPair() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) throw BundleSealError("cannot make an Ed25519 key");
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    throw BundleSealError("cannot write the private key");
  }
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  // data points into the BIO's buffer, so it is copied into the string before the BIO is freed.
  return KeyPair{std::string(data, static_cast<std::size_t>(length)), rawPublicKeyHex(key.get())};
}

std::string publicKeyOf(std::string_view privateKeyPem) {
  Pkey key = privateKeyFromPem(privateKeyPem);
  if (!key) throw BundleSealError("not an Ed25519 private key in PEM form");
  return rawPublicKeyHex(key.get());
}

std::string describeTree(const fs::path& bundle) {
  std::string text(kHeader);
  // The map iterates in path order, so equal trees give byte-identical lists.
  for (const auto& [path, line] : describeEntries(bundle)) text += line + "\n";
  return text;
}

void seal(const fs::path& bundle, std::string_view privateKeyPem) {
  Pkey key = privateKeyFromPem(privateKeyPem);
  if (!key) throw BundleSealError("not an Ed25519 private key in PEM form");
  std::error_code ec;
  fs::remove(bundle / kSealPath, ec);
  fs::create_directories((bundle / kSealPath).parent_path(), ec);
  if (ec) throw BundleSealError("cannot create " + (bundle / kSealPath).parent_path().string());
  const std::string list = describeTree(bundle);

  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  unsigned char signature[64];
  std::size_t length = sizeof signature;
  // Ed25519 signs in one shot with no separate digest, hence the null digest and a single
  // EVP_DigestSign over the whole list.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature, &length,
                     reinterpret_cast<const unsigned char*>(list.data()), list.size()) != 1) {
    throw BundleSealError("cannot sign the seal");
  }
  // The file is the list followed by "signature " and 128 hex digits for the 64-byte signature.
  const std::string text = list + std::string(kSignaturePrefix) + toHex(signature, length) + "\n";
  FILE* file = std::fopen((bundle / kSealPath).c_str(), "wb");
  if (file == nullptr) throw BundleSealError("cannot write " + (bundle / kSealPath).string());
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  if (std::fclose(file) != 0 || !written) throw BundleSealError("cannot write " + (bundle / kSealPath).string());
  ::chmod((bundle / kSealPath).c_str(), 0644);
}

void verify(const fs::path& bundle, std::string_view publicKeyHex) {
  Pkey key = publicKeyFromHex(publicKeyHex);
  if (!key) throw BundleSealError("no valid release public key to check " + bundle.string() + " with");

  // The list covers what lies inside the bundle; the bundle folder and the
  // seal file themselves must not let anyone else change that afterwards.
  struct stat info {};
  // lstat means a link named like the bundle is refused rather than followed.
  if (::lstat(bundle.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    throw BundleSealError("not a bundle folder: " + bundle.string());
  }
  if (info.st_mode & (S_IWGRP | S_IWOTH)) throw BundleSealError("writable by group or others: " + bundle.string());
  const fs::path sealFile = bundle / kSealPath;
  if (::lstat(sealFile.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    throw BundleSealError("not sealed: " + sealFile.string() + " is missing");
  }
  if (info.st_mode & (S_IWGRP | S_IWOTH)) throw BundleSealError("writable by group or others: " + sealFile.string());
  // Caps the seal at 64 MiB before it is read into memory.
  if (info.st_size > 64 * 1024 * 1024) throw BundleSealError("seal too large: " + sealFile.string());
  std::string text;
  try {
    text = readFile(sealFile);
  } catch (const std::exception& e) {
    throw BundleSealError(std::string("cannot read the seal: ") + e.what());
  }

  // The signature first: nothing of an unsigned list is believed.
  const auto signatureAt = text.rfind(std::string("\n") + std::string(kSignaturePrefix));
  if (signatureAt == std::string::npos) throw BundleSealError("seal has no signature: " + sealFile.string());
  const std::string list = text.substr(0, signatureAt + 1);
  // Drops the one trailing newline; the hex must then decode to exactly 64 bytes.
  std::string signatureHex = text.substr(signatureAt + 1 + kSignaturePrefix.size());
  if (!signatureHex.empty() && signatureHex.back() == '\n') signatureHex.pop_back();
  auto signature = fromHex(signatureHex);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!signature || signature->size() != 64 || !ctx ||
      EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestVerify(ctx.get(), signature->data(), signature->size(),
                       reinterpret_cast<const unsigned char*>(list.data()), list.size()) != 1) {
    throw BundleSealError("seal signature does not verify with the release key: " + sealFile.string());
  }
  if (!list.starts_with(kHeader)) throw BundleSealError("unknown seal format: " + sealFile.string());

  // Then the tree, line by line against the signed list.
  std::map<std::string, std::string> sealed;  // encoded path -> line
  // The list always ends in '\n' because it was cut just after one, so each find succeeds. Each
  // line is keyed by the text after its last space, which is the encoded name; an empty line has
  // no space and is rejected.
  std::size_t start = kHeader.size();
  while (start < list.size()) {
    const auto end = list.find('\n', start);
    const std::string line = list.substr(start, end - start);
    start = end + 1;
    const auto space = line.rfind(' ');
    if (space == std::string::npos) throw BundleSealError("damaged seal line in " + sealFile.string());
    sealed[line.substr(space + 1)] = line;
  }
  std::map<std::string, std::string> actual;
  try {
    // Re-encoded with the same function, so these keys match those taken from the sealed lines.
    for (auto& [path, line] : describeEntries(bundle)) actual[percentEncode(path)] = std::move(line);
  } catch (const BundleSealError& e) {
    throw BundleSealError(std::string(e.what()) + " in " + bundle.string());
  }
  // Each sealed entry must exist with an identical line; the second loop then rejects any entry
  // the list does not name.
  for (const auto& [name, line] : sealed) {
    auto found = actual.find(name);
    if (found == actual.end()) throw BundleSealError("missing: " + (bundle / name).string());
    if (found->second != line) throw BundleSealError("modified: " + (bundle / name).string());
  }
  for (const auto& [name, line] : actual) {
    if (!sealed.contains(name)) throw BundleSealError("not sealed: " + (bundle / name).string());
  }
}

}  // namespace qmz::BundleSeal
