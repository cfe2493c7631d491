/*
 * Checks the server and root certificates that TLSManager issues, down to their exact DER
 * encodings. `issue` runs `loadOrCreate` against a temporary directory and a chosen clock, then
 * parses both returned DER blobs for inspection. `expectCommonFields` checks what both
 * certificates must share. The small DER builders `tlv` and `operator+` assemble expected byte
 * strings. The tests cover names, validity times, the order of extensions, subjectAltName
 * normalisation, signatures and the PKCS#8 key, external verification with the openssl tool, and
 * fresh randomness on every issue.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "pairing/IdentityTestSupport.hpp"
#include "tls/TLSManager.hpp"
#include "tls/TLSTestSupport.hpp"

namespace qmz {
namespace {

using namespace std::chrono;
using testing::bytesFromHex;
using testing::bytesOf;
using testing::encode;
using testing::parseX509;
using testing::TempDir;

// Concatenation for DER byte strings: `a` is taken by value, so appending to it leaves the
// caller's left operand untouched.
DERBytes operator+(DERBytes a, const DERBytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Tag, short-form length, content.
DERBytes tlv(std::uint8_t tag, const DERBytes& content) {
  // Only the short length form is supported, so content must be under 128 bytes. A failed check
  // only flags the test; the cast below would still truncate the length byte. Example: tlv(0x82,
  // "localhost") yields {0x82, 9} followed by the nine letters.
  EXPECT_LT(content.size(), 128u);
  return DERBytes{tag, static_cast<std::uint8_t>(content.size())} + content;
}

// Returns each extension re-encoded as a whole DER Extension, in the certificate's own order, so
// tests can compare both order and count.
std::vector<DERBytes> extensionsOf(const X509* certificate) {
  std::vector<DERBytes> result;
  for (int i = 0; i < X509_get_ext_count(certificate); ++i) {
    result.push_back(encode(X509_get_ext(certificate, i), i2d_X509_EXTENSION));
  }
  return result;
}

// Returns the raw characters of an ASN.1 time, such as "250301090507Z", so tests can compare both
// the text and its UTC or Generalized form.
std::string timeText(const ASN1_TIME* time) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(time)),
                     static_cast<std::size_t>(ASN1_STRING_length(time)));
}

// Expected DER of the signature AlgorithmIdentifier. It is compared against both the outer
// algorithm and the one inside the signed part.
const DERBytes ecdsaWithSHA256 = bytesFromHex("300a06082a8648ce3d040302");
// Expected leading bytes of the encoded SubjectPublicKeyInfo, compared byte-for-byte against the
// start of each certificate's key.
const DERBytes p256PublicKeyPrefix = bytesFromHex("3059301306072a8648ce3d020106082a8648ce3d030107034200 04");

// One issue's material together with its two certificates parsed into owning handles. A null
// handle means the DER did not parse.
struct Issued {
  TLSMaterial material;
  testing::X509Ptr server, root;
};

// Issues into `dir/tls` with the given clock. An empty directory means this always creates fresh
// material rather than reusing stored files.
Issued issue(const TempDir& dir, const Clock& clock, const std::vector<std::string>& hosts = {}) {
  auto material = TLSManager(dir / "tls", clock).loadOrCreate(hosts);
  return {material, parseX509(material.certificateDER), parseX509(material.rootCertificateDER)};
}

// The label passed to SCOPED_TRACE tells apart failures from the root call and the server call.
void expectCommonFields(const X509* certificate, const char* label) {
  SCOPED_TRACE(label);
  EXPECT_EQ(X509_get_version(certificate), X509_VERSION_3);
  const X509_ALGOR* outer = nullptr;
  // Only the outer signature algorithm is requested; the signature value pointer is passed as
  // null.
  X509_get0_signature(nullptr, &outer, certificate);
  EXPECT_EQ(encode(outer, i2d_X509_ALGOR), ecdsaWithSHA256);
  // The algorithm inside the to-be-signed part must match the outer one exactly.
  EXPECT_EQ(encode(X509_get0_tbs_sigalg(certificate), i2d_X509_ALGOR), ecdsaWithSHA256);
  DERBytes publicKey = encode(X509_get_X509_PUBKEY(certificate), i2d_X509_PUBKEY);
  // ASSERT ends this helper early on a wrong size, so the std::equal below never reads past the
  // end of a shorter key.
  ASSERT_EQ(publicKey.size(), 91u);
  EXPECT_TRUE(std::equal(p256PublicKeyPrefix.begin(), p256PublicKeyPrefix.end(), publicKey.begin()));
  const ASN1_BIT_STRING *issuerUID = nullptr, *subjectUID = nullptr;
  X509_get0_uids(certificate, &issuerUID, &subjectUID);
  // Both optional unique identifiers must be absent.
  EXPECT_EQ(issuerUID, nullptr);
  EXPECT_EQ(subjectUID, nullptr);
  // A positive serial of at most 20 significant bytes.
  const ASN1_INTEGER* serial = X509_get0_serialNumber(certificate);
  // Type V_ASN1_INTEGER rather than the negative type means the serial is positive.
  EXPECT_EQ(ASN1_STRING_type(serial), V_ASN1_INTEGER);
  EXPECT_GE(ASN1_STRING_length(serial), 1);
  EXPECT_LE(ASN1_STRING_length(serial), 20);
  // A zero first byte would mean a redundant leading zero, so the stored magnitude must be
  // minimal.
  EXPECT_NE(ASN1_STRING_get0_data(serial)[0], 0);
}

// Pins every field, extension and the key encoding against fixed expected bytes for a known issue
// time.
TEST(TLSCertificates, RootAndServerCarryExactlyTheFieldsAndEncodingsDevicesExpect) {
  TempDir dir;
  // A fixed clock with sub-second precision. The 750 ms must be dropped from the encoded times,
  // which have whole-second resolution.
  ManualClock clock(sys_days{year{2025} / 3 / 1} + 9h + 5min + 7s + 750ms);
  auto [material, server, root] = issue(dir, clock);
  ASSERT_TRUE(server && root);
  expectCommonFields(root.get(), "root");
  expectCommonFields(server.get(), "server");

  // Each expected Name is fixed DER header bytes followed by the common name text.
  const DERBytes rootName = bytesFromHex("301f311d301b0603550403 0c14") + bytesOf("Quillmere Local Root");
  const DERBytes serverName = bytesFromHex("3019311730150603550403 0c0e") + bytesOf("Quillmere Host");
  EXPECT_EQ(encode(X509_get_subject_name(root.get()), i2d_X509_NAME), rootName);
  // The root's issuer equals its subject, so it is self-issued, and the server's issuer is that
  // same name.
  EXPECT_EQ(encode(X509_get_issuer_name(root.get()), i2d_X509_NAME), rootName);
  EXPECT_EQ(encode(X509_get_issuer_name(server.get()), i2d_X509_NAME), rootName);
  EXPECT_EQ(encode(X509_get_subject_name(server.get()), i2d_X509_NAME), serverName);

  for (const X509* certificate : {root.get(), server.get()}) {
    EXPECT_EQ(ASN1_STRING_type(X509_get0_notBefore(certificate)), V_ASN1_UTCTIME);
    EXPECT_EQ(timeText(X509_get0_notBefore(certificate)), "250301090507Z");
    // 2025-03-01 plus 365 days falls on 2026-03-01 because no leap day lies between them, so only
    // the year digits change.
    EXPECT_EQ(timeText(X509_get0_notAfter(certificate)), "260301090507Z");  // 365 days later
  }

  // Whole extensions (OID, criticality as 0xFF, value), in order, nothing else:
  // no key identifiers.
  EXPECT_EQ(extensionsOf(root.get()), (std::vector<DERBytes>{
                                          bytesFromHex("300f0603551d130101ff0405300301 01ff"),  // CA TRUE
                                          bytesFromHex("300e0603551d0f0101ff0404030201 06"),    // keyCertSign, cRLSign
                                      }));
  // The server's subjectAltName is built with nested `tlv` calls. With no hosts requested, the
  // list holds only the two default entries: a DNS name (tag 0x82) and an IPv4 address (tag 0x87).
  EXPECT_EQ(extensionsOf(server.get()),
            (std::vector<DERBytes>{
                bytesFromHex("300c0603551d130101ff04023000"),                        // cA FALSE: empty SEQUENCE
                bytesFromHex("300e0603551d0f0101ff0404030207 80"),                   // digitalSignature
                bytesFromHex("30130603551d25040c300a06082b06010505070301"),          // serverAuth, not critical
                tlv(0x30, bytesFromHex("0603551d11") +  // localhost, 127.0.0.1
                              tlv(0x04, tlv(0x30, tlv(0x82, bytesOf("localhost")) + tlv(0x87, {127, 0, 0, 1})))),
            }));

  // The root signed both; the server key is PKCS#8 and belongs to the server certificate.
  EXPECT_EQ(X509_verify(root.get(), X509_get0_pubkey(root.get())), 1);
  // The server certificate must verify under the root's public key, which proves the root signed
  // it.
  EXPECT_EQ(X509_verify(server.get(), X509_get0_pubkey(root.get())), 1);
  const unsigned char* in = material.privateKeyDER.data();
  // `in` is advanced past the bytes the parser consumes.
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &in, static_cast<long>(material.privateKeyDER.size()));
  ASSERT_NE(info, nullptr) << "not a PrivateKeyInfo";
  // The parse must consume the whole buffer, so nothing trails the PrivateKeyInfo.
  EXPECT_EQ(in, material.privateKeyDER.data() + material.privateKeyDER.size());
  PKCS8_PRIV_KEY_INFO_free(info);
  // SEQUENCE { version 0, AlgorithmIdentifier { id-ecPublicKey, prime256v1 }, ... }
  const DERBytes pkcs8Start = bytesFromHex("308187020100301306072a8648ce3d020106082a8648ce3d030107");
  // Guards the prefix comparison below against reading past a shorter key.
  ASSERT_GT(material.privateKeyDER.size(), pkcs8Start.size());
  EXPECT_TRUE(std::equal(pkcs8Start.begin(), pkcs8Start.end(), material.privateKeyDER.begin()));
  // The stored private key must match the server certificate's public key.
  EXPECT_EQ(X509_check_private_key(server.get(), testing::parseKey(material.privateKeyDER).get()), 1);
}

TEST(TLSCertificates, SubjectAltNamesFollowTheHostRulesInOrder) {
  TempDir dir;
  auto [material, server, root] =
      issue(dir, SystemClock::shared(),
            {"  WorkStation.Local.. ", "192.168.1.20", "::1", "LOCALHOST.", "workstation.local", " \t", "...",
             "100.100.1.2", "192.168.1.20", "10.0.0.256"});
  DERBytes names = tlv(0x82, bytesOf("localhost")) + tlv(0x87, {127, 0, 0, 1}) +
                   tlv(0x82, bytesOf("workstation.local")) + tlv(0x87, {192, 168, 1, 20}) +
                   tlv(0x82, bytesOf("::1")) +  // an IPv6 literal stays a name
                   tlv(0x87, {100, 100, 1, 2}) + tlv(0x82, bytesOf("10.0.0.256"));  // not an IPv4 address
  // The subjectAltName is the last extension, so only that one is compared.
  EXPECT_EQ(extensionsOf(server.get()).back(),
            tlv(0x30, bytesFromHex("0603551d11") + tlv(0x04, tlv(0x30, names))));
}

// Validity starts in 2049 and ends 365 days later on 2050-06-01. The start stays UTCTime while the
// end, in 2050, must use the four-digit GeneralizedTime form.
TEST(TLSCertificates, ValidityCrossing2050SwitchesToGeneralizedTime) {
  TempDir dir;
  ManualClock clock(sys_days{year{2049} / 6 / 1} + 12h);
  auto [material, server, root] = issue(dir, clock);
  EXPECT_EQ(ASN1_STRING_type(X509_get0_notBefore(server.get())), V_ASN1_UTCTIME);
  EXPECT_EQ(timeText(X509_get0_notBefore(server.get())), "490601120000Z");
  EXPECT_EQ(ASN1_STRING_type(X509_get0_notAfter(server.get())), V_ASN1_GENERALIZEDTIME);
  EXPECT_EQ(timeText(X509_get0_notAfter(server.get())), "20500601120000Z");
}

// Converts both stored DER certificates to PEM, then asks the openssl tool to verify the server
// certificate for SSL server use with the root as the only CA.
TEST(TLSCertificates, OpenSSLVerifiesAFreshPairForServerUse) {
  if (!testing::haveTool("openssl")) GTEST_SKIP() << "the openssl command is not installed";
  TempDir dir;
  TLSManager manager(dir / "tls");
  manager.loadOrCreate({"192.168.1.20", "workstation.local"});
  auto d = dir.path().string();
  ASSERT_TRUE(testing::runCommand("openssl x509 -inform DER -in '" + manager.certificatePath().string() + "' -out '" +
                                  d + "/server.pem' && openssl x509 -inform DER -in '" +
                                  manager.rootCertificatePath().string() + "' -out '" + d + "/root.pem'"));
  auto output = testing::runCommand("openssl verify -purpose sslserver -CAfile '" + d + "/root.pem' '" + d +
                                    "/server.pem' 2>&1");
  ASSERT_TRUE(output);
  // Any warning or error would be captured through `2>&1` and break this exact match.
  EXPECT_EQ(*output, d + "/server.pem: OK\n");
  // And the key file reads as an unencrypted PKCS#8 key.
  EXPECT_TRUE(testing::runCommand("openssl pkey -inform DER -in '" + manager.privateKeyPath().string() +
                                  "' -noout 2>/dev/null"));
}

// Two separate directories, so the second issue cannot reuse the first one's stored files.
TEST(TLSCertificates, EveryIssueHasNewKeysSerialsAndPin) {
  TempDir first, second;
  auto a = issue(first, SystemClock::shared());
  auto b = issue(second, SystemClock::shared());
  EXPECT_NE(a.material.pinSHA256Hex, b.material.pinSHA256Hex);
  EXPECT_NE(a.material.privateKeyDER, b.material.privateKeyDER);
  EXPECT_NE(encode(X509_get_X509_PUBKEY(a.root.get()), i2d_X509_PUBKEY),
            encode(X509_get_X509_PUBKEY(b.root.get()), i2d_X509_PUBKEY));
  const ASN1_INTEGER* serials[] = {X509_get0_serialNumber(a.server.get()), X509_get0_serialNumber(a.root.get()),
                                   X509_get0_serialNumber(b.server.get()), X509_get0_serialNumber(b.root.get())};
  // Compares each of the six distinct pairs of the four serials, so no two may be equal, within
  // one issue or across issues.
  for (int i = 0; i < 4; ++i) {
    for (int j = i + 1; j < 4; ++j) EXPECT_NE(ASN1_INTEGER_cmp(serials[i], serials[j]), 0) << i << " " << j;
  }
}

}  // namespace
}  // namespace qmz
