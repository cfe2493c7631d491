#include "tls/TLSManager.hpp"

#include "base/LogText.hpp"
#include "base/PrivateFiles.hpp"
#include "http/TlsServerContext.hpp"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>

namespace qmz {
namespace {

namespace fs = std::filesystem;

constexpr const char* rootCommonName = "Quillmere Local Root";
constexpr const char* serverCommonName = "Quillmere Host";
constexpr long validitySeconds = 31'536'000;  // 365 days

// Why stored material is not used. Never leaves this file: the caller issues
// new material instead. The message names the file at fault.
class TLSManagerError : public std::runtime_error {
 public:
  enum class Kind { missingRequiredSubjectAlternativeNames, certificateNotPinnedTrustAnchorCompatible };
  TLSManagerError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;  // which check failed
};

// Stored material that is there but cannot be used (unreadable, unparsable,
// mixed, or not of our making). Never leaves this file either; unlike a
// certificate that only lacks a new address, it is reported when replaced.
class DamagedMaterial : public std::runtime_error {
 public:
  DamagedMaterial(const fs::path& file, const std::string& reason) : std::runtime_error(file.string() + ": " + reason) {}
};

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using IntegerPtr = std::unique_ptr<ASN1_INTEGER, Deleter<ASN1_INTEGER, ASN1_INTEGER_free>>;
using BitStringPtr = std::unique_ptr<ASN1_BIT_STRING, Deleter<ASN1_BIT_STRING, ASN1_BIT_STRING_free>>;
using ConstraintsPtr = std::unique_ptr<BASIC_CONSTRAINTS, Deleter<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;

void freeUsage(EXTENDED_KEY_USAGE* usage) { sk_ASN1_OBJECT_pop_free(usage, ASN1_OBJECT_free); }
void freeNames(GENERAL_NAMES* names) { GENERAL_NAMES_free(names); }
using UsagePtr = std::unique_ptr<EXTENDED_KEY_USAGE, Deleter<EXTENDED_KEY_USAGE, freeUsage>>;

// Throws TLSError naming the step and OpenSSL's first queued reason.
[[noreturn]] void openSSLFailure(const std::string& what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string message = what;
  if (code != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    message += ": ";
    message += reason;
  }
  throw TLSError(message);
}

void check(bool ok, const char* what) {
  if (!ok) openSSLFailure(what);
}

// ---- Files ---------------------------------------------------------------

DERBytes readDER(const fs::path& path) {
  try {
    std::string bytes = readFile(path);
    return DERBytes(bytes.begin(), bytes.end());
  } catch (const FileError& e) {
    throw TLSError(e.what());
  }
}

std::string_view asText(const DERBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// ---- Building ------------------------------------------------------------

PKeyPtr generateP256Key() {
  PKeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "cannot generate a P-256 key");
  return key;
}

// A positive serial from 20 secure random bytes, leading zero bytes dropped.
IntegerPtr randomSerial() {
  unsigned char bytes[20];
  BignumPtr number;
  do {
    check(RAND_bytes(bytes, sizeof bytes) == 1, "the secure random source failed");
    number.reset(BN_bin2bn(bytes, sizeof bytes, nullptr));
    check(number != nullptr, "cannot make a serial number");
  } while (BN_is_zero(number.get()));
  IntegerPtr serial(BN_to_ASN1_INTEGER(number.get(), nullptr));
  check(serial != nullptr, "cannot make a serial number");
  return serial;
}

NamePtr commonNameOnly(const char* commonName) {
  NamePtr name(X509_NAME_new());
  check(name && X509_NAME_add_entry_by_NID(name.get(), NID_commonName, V_ASN1_UTF8STRING,
                                           reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0) == 1,
        "cannot build a certificate name");
  return name;
}

void addBasicConstraints(X509* certificate, bool isAuthority) {
  ConstraintsPtr constraints(BASIC_CONSTRAINTS_new());
  check(constraints != nullptr, "cannot build basicConstraints");
  // DER writes TRUE as 0xFF; any other non-zero value would be encoded as is.
  // FALSE is the default and is left out, giving an empty SEQUENCE.
  constraints->ca = isAuthority ? 0xFF : 0;
  check(X509_add1_ext_i2d(certificate, NID_basic_constraints, constraints.get(), 1, X509V3_ADD_APPEND) == 1,
        "cannot add basicConstraints");
}

void addKeyUsage(X509* certificate, std::initializer_list<int> bits) {
  BitStringPtr usage(ASN1_BIT_STRING_new());
  check(usage != nullptr, "cannot build keyUsage");
  for (int bit : bits) check(ASN1_BIT_STRING_set_bit(usage.get(), bit, 1) == 1, "cannot build keyUsage");
  check(X509_add1_ext_i2d(certificate, NID_key_usage, usage.get(), 1, X509V3_ADD_APPEND) == 1,
        "cannot add keyUsage");
}

void addServerAuthUsage(X509* certificate) {
  UsagePtr usage(sk_ASN1_OBJECT_new_null());
  check(usage && sk_ASN1_OBJECT_push(usage.get(), OBJ_nid2obj(NID_server_auth)) > 0, "cannot build extendedKeyUsage");
  check(X509_add1_ext_i2d(certificate, NID_ext_key_usage, usage.get(), 0, X509V3_ADD_APPEND) == 1,
        "cannot add extendedKeyUsage");
}

// Built by hand so the entries keep the caller's order and exact bytes.
void addSubjectAltNames(X509* certificate, const std::vector<SubjectAlternativeName>& names) {
  NamesPtr general(sk_GENERAL_NAME_new_null());
  check(general != nullptr, "cannot build subjectAltName");
  for (const auto& name : names) {
    GENERAL_NAME* entry = GENERAL_NAME_new();
    check(entry != nullptr, "cannot build subjectAltName");
    ASN1_STRING* value =
        name.kind == SubjectAlternativeName::Kind::dnsName ? ASN1_IA5STRING_new() : ASN1_OCTET_STRING_new();
    if (!value || ASN1_STRING_set(value, name.value.data(), static_cast<int>(name.value.size())) != 1) {
      ASN1_STRING_free(value);
      GENERAL_NAME_free(entry);
      openSSLFailure("cannot build subjectAltName");
    }
    GENERAL_NAME_set0_value(entry, name.kind == SubjectAlternativeName::Kind::dnsName ? GEN_DNS : GEN_IPADD, value);
    if (sk_GENERAL_NAME_push(general.get(), entry) <= 0) {
      GENERAL_NAME_free(entry);
      openSSLFailure("cannot build subjectAltName");
    }
  }
  check(X509_add1_ext_i2d(certificate, NID_subject_alt_name, general.get(), 0, X509V3_ADD_APPEND) == 1,
        "cannot add subjectAltName");
}

// Version 3, random serial, the given names and key, valid for 365 days from
// `now` (UTCTime through 2049, GeneralizedTime from 2050), no extensions yet.
X509Ptr certificateSkeleton(const X509_NAME* issuer, const X509_NAME* subject, EVP_PKEY* subjectKey, Date now) {
  X509Ptr certificate(X509_new());
  check(certificate != nullptr, "cannot build a certificate");
  time_t start = static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count());
  check(X509_set_version(certificate.get(), X509_VERSION_3) == 1 &&
            X509_set_serialNumber(certificate.get(), randomSerial().get()) == 1 &&
            X509_set_issuer_name(certificate.get(), issuer) == 1 &&
            X509_set_subject_name(certificate.get(), subject) == 1 &&
            X509_time_adj_ex(X509_getm_notBefore(certificate.get()), 0, 0, &start) != nullptr &&
            X509_time_adj_ex(X509_getm_notAfter(certificate.get()), 0, validitySeconds, &start) != nullptr &&
            X509_set_pubkey(certificate.get(), subjectKey) == 1,
        "cannot build a certificate");
  return certificate;
}

void sign(X509* certificate, EVP_PKEY* issuerKey) {
  check(X509_sign(certificate, issuerKey, EVP_sha256()) > 0, "cannot sign a certificate");
}

X509Ptr issueRootCertificate(EVP_PKEY* rootKey, Date now) {
  NamePtr name = commonNameOnly(rootCommonName);
  X509Ptr root = certificateSkeleton(name.get(), name.get(), rootKey, now);
  addBasicConstraints(root.get(), true);
  addKeyUsage(root.get(), {5 /* keyCertSign */, 6 /* cRLSign */});
  sign(root.get(), rootKey);
  return root;
}

X509Ptr issueServerCertificate(EVP_PKEY* serverKey, EVP_PKEY* rootKey, const X509* root,
                               const std::vector<SubjectAlternativeName>& names, Date now) {
  NamePtr subject = commonNameOnly(serverCommonName);
  // The root's subject as it is encoded there, so issuer and subject match byte for byte.
  X509Ptr server = certificateSkeleton(X509_get_subject_name(root), subject.get(), serverKey, now);
  addBasicConstraints(server.get(), false);
  addKeyUsage(server.get(), {0 /* digitalSignature */});
  addServerAuthUsage(server.get());
  addSubjectAltNames(server.get(), names);
  sign(server.get(), rootKey);
  return server;
}

DERBytes certificateDER(const X509* certificate) {
  int length = i2d_X509(certificate, nullptr);
  check(length > 0, "cannot encode a certificate");
  DERBytes bytes(static_cast<std::size_t>(length));
  unsigned char* out = bytes.data();
  check(i2d_X509(certificate, &out) == length, "cannot encode a certificate");
  return bytes;
}

// PKCS#8 PrivateKeyInfo (i2d_PrivateKey would give the SEC1 form instead).
DERBytes privateKeyDER(const EVP_PKEY* key) {
  Pkcs8Ptr info(EVP_PKEY2PKCS8(key));
  check(info != nullptr, "cannot encode the private key");
  int length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr);
  check(length > 0, "cannot encode the private key");
  DERBytes bytes(static_cast<std::size_t>(length));
  unsigned char* out = bytes.data();
  check(i2d_PKCS8_PRIV_KEY_INFO(info.get(), &out) == length, "cannot encode the private key");
  return bytes;
}

// ---- Parsing -------------------------------------------------------------

// The whole buffer must be one DER certificate.
X509Ptr parseCertificate(const DERBytes& bytes, const char* what) {
  const unsigned char* in = bytes.data();
  X509Ptr certificate(d2i_X509(nullptr, &in, static_cast<long>(bytes.size())));
  if (!certificate || in != bytes.data() + bytes.size()) openSSLFailure(std::string("cannot parse ") + what);
  return certificate;
}

PKeyPtr parsePrivateKey(const DERBytes& bytes) {
  const unsigned char* in = bytes.data();
  PKeyPtr key(d2i_AutoPrivateKey(nullptr, &in, static_cast<long>(bytes.size())));
  if (!key || in != bytes.data() + bytes.size()) openSSLFailure("cannot parse the private key");
  return key;
}

// An extension decoded by OpenSSL, or nothing when the certificate lacks it.
// One that occurs twice or cannot be decoded is an error.
template <typename T>
std::optional<std::unique_ptr<T, void (*)(T*)>> extension(const X509* certificate, int nid, void (*free)(T*)) {
  int critical = 0;
  auto* value = static_cast<T*>(X509_get_ext_d2i(certificate, nid, &critical, nullptr));
  if (value) return std::unique_ptr<T, void (*)(T*)>(value, free);
  if (critical == -1) return std::nullopt;
  openSSLFailure(std::string("cannot parse the ") + OBJ_nid2sn(nid) + " extension");
}

std::set<SubjectAlternativeName> subjectAltNamesOf(const GENERAL_NAMES* names) {
  std::set<SubjectAlternativeName> result;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    int type = 0;
    auto* value = static_cast<const ASN1_STRING*>(GENERAL_NAME_get0_value(name, &type));
    if (type != GEN_DNS && type != GEN_IPADD) continue;
    std::string bytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                      static_cast<std::size_t>(ASN1_STRING_length(value)));
    result.insert(type == GEN_DNS ? SubjectAlternativeName::dnsName(bytes)
                                  : SubjectAlternativeName{SubjectAlternativeName::Kind::ipAddress, bytes});
  }
  return result;
}

bool containsAllSubjectAlternativeNames(const X509* certificate, const std::vector<SubjectAlternativeName>& required) {
  auto names = extension<GENERAL_NAMES>(certificate, NID_subject_alt_name, freeNames);
  if (!names) return false;
  auto present = subjectAltNamesOf(names->get());
  for (const auto& name : required) {
    if (!present.contains(name)) return false;
  }
  return true;
}

// A leaf that a device can pin: not an authority, and good for serverAuth
// and nothing else.
bool isPinnedTrustAnchorCompatible(const X509* certificate) {
  auto constraints = extension<BASIC_CONSTRAINTS>(certificate, NID_basic_constraints, BASIC_CONSTRAINTS_free);
  if (!constraints || (*constraints)->ca) return false;
  auto usage = extension<EXTENDED_KEY_USAGE>(certificate, NID_ext_key_usage, freeUsage);
  if (!usage) return false;
  return sk_ASN1_OBJECT_num(usage->get()) == 1 && OBJ_obj2nid(sk_ASN1_OBJECT_value(usage->get(), 0)) == NID_server_auth;
}

bool isAuthority(const X509* certificate) {
  auto constraints = extension<BASIC_CONSTRAINTS>(certificate, NID_basic_constraints, BASIC_CONSTRAINTS_free);
  return constraints && (*constraints)->ca;
}

// True when `issuer` names itself as `certificate`'s issuer and its key
// verifies `certificate`'s signature.
bool issuedBy(X509* certificate, X509* issuer) {
  if (X509_check_issued(issuer, certificate) != X509_V_OK) return false;
  EVP_PKEY* issuerKey = X509_get0_pubkey(issuer);
  const bool signedByIt = issuerKey != nullptr && X509_verify(certificate, issuerKey) == 1;
  ERR_clear_error();
  return signedByIt;
}

}  // namespace

TLSManager::TLSManager(std::filesystem::path directory, const Clock& clock)
    : directory_(std::move(directory)),
      certificatePath_(directory_ / "server-cert.der"),
      rootCertificatePath_(directory_ / "root-cert.der"),
      privateKeyPath_(directory_ / "server-key.der"),
      clock_(&clock) {}

const std::filesystem::path& TLSManager::defaultDirectory() {
  static const fs::path directory = appDataDirectory() / "tls";
  return directory;
}

TLSMaterial TLSManager::loadOrCreate(const std::vector<std::string>& subjectAlternativeHosts) const {
  auto names = subjectAlternativeNames(subjectAlternativeHosts);
  std::string damage;
  try {
    if (auto stored = loadExisting(names)) return std::move(*stored);
  } catch (const TLSManagerError& e) {
    // A certificate that only lacks a new address is re-issued quietly: the
    // refresher does the same whenever the addresses change.
    if (e.kind() != TLSManagerError::Kind::missingRequiredSubjectAlternativeNames) damage = e.what();
  } catch (const DamagedMaterial& e) {
    damage = e.what();
  }
  // A new set means a new pin, which no paired phone trusts: say why, or
  // every phone stops connecting with nothing said anywhere.
  if (!damage.empty()) {
    writeLogLine("[TLSManager] stored TLS material is damaged (" + damage +
                 "); issuing a new certificate: every paired phone must pair again");
  }
  return createAndPersist(names);
}

std::vector<std::string> TLSManager::persistedLeafMissingSANLabels(
    const std::vector<std::string>& endpointHosts) const {
  X509Ptr certificate = parseCertificate(readDER(certificatePath_), "the server certificate");
  auto names = extension<GENERAL_NAMES>(certificate.get(), NID_subject_alt_name, freeNames);
  std::set<SubjectAlternativeName> present;
  if (names) present = subjectAltNamesOf(names->get());
  std::vector<std::string> missing;
  for (const auto& host : endpointHosts) {
    auto normalized = normalizedHost(host);
    if (!normalized) continue;
    auto bytes = ipv4AddressBytes(*normalized);
    auto entry = bytes ? SubjectAlternativeName::ipAddress(*bytes) : SubjectAlternativeName::dnsName(*normalized);
    if (!present.contains(entry)) missing.push_back(*normalized);
  }
  return missing;
}

std::optional<std::string> TLSManager::normalizedHost(std::string_view host) {
  auto isSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!host.empty() && isSpace(host.front())) host.remove_prefix(1);
  while (!host.empty() && isSpace(host.back())) host.remove_suffix(1);
  std::string text(host);
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  while (!text.empty() && text.back() == '.') text.pop_back();
  if (text.empty()) return std::nullopt;
  return text;
}

std::vector<std::string> TLSManager::normalizedSubjectAlternativeHosts(const std::vector<std::string>& hosts) {
  std::vector<std::string> result;
  std::set<std::string> seen;
  auto add = [&](std::string_view host) {
    if (auto normalized = normalizedHost(host); normalized && seen.insert(*normalized).second) {
      result.push_back(*normalized);
    }
  };
  add("localhost");
  add("127.0.0.1");
  for (const auto& host : hosts) add(host);
  return result;
}

std::vector<SubjectAlternativeName> TLSManager::subjectAlternativeNames(const std::vector<std::string>& hosts) {
  std::vector<SubjectAlternativeName> names;
  for (const auto& host : normalizedSubjectAlternativeHosts(hosts)) {
    auto bytes = ipv4AddressBytes(host);
    names.push_back(bytes ? SubjectAlternativeName::ipAddress(*bytes) : SubjectAlternativeName::dnsName(host));
  }
  return names;
}

std::optional<std::array<std::uint8_t, 4>> TLSManager::ipv4AddressBytes(std::string_view host) {
  std::string text(host);
  in_addr address{};
  if (::inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
  std::array<std::uint8_t, 4> bytes{};
  std::memcpy(bytes.data(), &address.s_addr, 4);  // already network order
  return bytes;
}

std::optional<TLSMaterial> TLSManager::loadExisting(const std::vector<SubjectAlternativeName>& required) const {
  std::optional<std::string> stored[3];
  const fs::path* paths[3] = {&certificatePath_, &rootCertificatePath_, &privateKeyPath_};
  for (int i = 0; i < 3; ++i) {
    try {
      stored[i] = readFileIfPresent(*paths[i]);
    } catch (const FileError& e) {
      // No folder where the files would be: nothing is stored (and the new
      // set cannot be written either, which says why).
      if (e.errorNumber() != ENOTDIR) throw DamagedMaterial(*paths[i], e.what());
    }
  }
  if (!stored[0] && !stored[1] && !stored[2]) return std::nullopt;  // nothing issued yet
  for (int i = 0; i < 3; ++i) {
    if (!stored[i]) throw DamagedMaterial(*paths[i], "missing beside the other two files");
  }
  DERBytes certificateBytes(stored[0]->begin(), stored[0]->end());
  DERBytes rootBytes(stored[1]->begin(), stored[1]->end());
  DERBytes keyBytes(stored[2]->begin(), stored[2]->end());

  auto parsed = [](const fs::path& path, auto parse) {
    try {
      return parse();
    } catch (const TLSError& e) {
      throw DamagedMaterial(path, e.what());
    }
  };
  X509Ptr certificate =
      parsed(certificatePath_, [&] { return parseCertificate(certificateBytes, "the server certificate"); });
  X509Ptr root = parsed(rootCertificatePath_, [&] { return parseCertificate(rootBytes, "the root certificate"); });
  PKeyPtr key = parsed(privateKeyPath_, [&] { return parsePrivateKey(keyBytes); });

  using Kind = TLSManagerError::Kind;
  // "localhost" and "127.0.0.1" are in every certificate this host issues;
  // one without them is not of our making. Any other missing name is a new
  // address.
  const std::vector<SubjectAlternativeName> alwaysIssued = subjectAlternativeNames({});
  const bool hasAlwaysIssued =
      parsed(certificatePath_, [&] { return containsAllSubjectAlternativeNames(certificate.get(), alwaysIssued); });
  if (!hasAlwaysIssued) {
    throw TLSManagerError(Kind::certificateNotPinnedTrustAnchorCompatible,
                          certificatePath_.string() + ": does not name localhost and 127.0.0.1");
  }
  if (!parsed(certificatePath_, [&] { return containsAllSubjectAlternativeNames(certificate.get(), required); })) {
    throw TLSManagerError(Kind::missingRequiredSubjectAlternativeNames,
                          certificatePath_.string() + ": does not name every current address");
  }
  if (!parsed(certificatePath_, [&] { return isPinnedTrustAnchorCompatible(certificate.get()); })) {
    throw TLSManagerError(Kind::certificateNotPinnedTrustAnchorCompatible,
                          certificatePath_.string() + ": not a server certificate a phone can pin");
  }
  if (!parsed(rootCertificatePath_, [&] { return isAuthority(root.get()); })) {
    throw TLSManagerError(Kind::certificateNotPinnedTrustAnchorCompatible,
                          rootCertificatePath_.string() + ": not a certificate authority");
  }
  // A root that did not issue the server certificate (another host's, copied
  // in) breaks the chain every client verifies.
  if (!parsed(rootCertificatePath_, [&] { return issuedBy(certificate.get(), root.get()); })) {
    throw DamagedMaterial(rootCertificatePath_, "did not sign " + certificatePath_.filename().string());
  }
  // A key of another issue (e.g. a set mixed by an interrupted write) would
  // make every handshake fail; issuing anew is the only way out.
  if (X509_check_private_key(certificate.get(), key.get()) != 1) {
    ERR_clear_error();
    throw DamagedMaterial(privateKeyPath_, "does not belong to " + certificatePath_.filename().string());
  }
  std::string pin = TLSMaterial::pinForCertificate(certificateBytes);
  TLSMaterial material{std::move(certificateBytes), std::move(rootBytes), std::move(keyBytes), std::move(pin)};
  // Whatever else a TLS server refuses (a root whose public key does not
  // decode, say) would keep the device server from starting now and after
  // every restart: build the server's own context from the files as the
  // last check.
  try {
    TlsServerContext::fromDer(material.certificateChainDER(), material.privateKeyDER);
  } catch (const TlsContextError& e) {
    throw DamagedMaterial(directory_, std::string("cannot serve TLS: ") + e.what());
  }
  return material;
}

TLSMaterial TLSManager::createAndPersist(const std::vector<SubjectAlternativeName>& names) const {
  PKeyPtr rootKey = generateP256Key();
  PKeyPtr serverKey = generateP256Key();
  X509Ptr root = issueRootCertificate(rootKey.get(), clock_->now());
  X509Ptr server = issueServerCertificate(serverKey.get(), rootKey.get(), root.get(), names, clock_->now());

  DERBytes serverBytes = certificateDER(server.get());
  DERBytes rootBytes = certificateDER(root.get());
  DERBytes keyBytes = privateKeyDER(serverKey.get());

  // All three are written before any replaces its old file, so a failed
  // write never leaves a mixed set behind.
  try {
    createPrivateDirectories(directory_);
    StagedFiles files;
    files.stage(certificatePath_, asText(serverBytes));
    files.stage(rootCertificatePath_, asText(rootBytes));
    files.stage(privateKeyPath_, asText(keyBytes));
    files.commit();
  } catch (const FileError& e) {
    throw TLSError(e.what());
  }

  std::string pin = TLSMaterial::pinForCertificate(serverBytes);
  return TLSMaterial{std::move(serverBytes), std::move(rootBytes), std::move(keyBytes), std::move(pin)};
}

}  // namespace qmz
