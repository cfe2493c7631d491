/*
 * Exercises TLSManager's on-disk store: when `loadOrCreate` reuses the three stored files and when
 * it issues a complete new set. Also covered are file permissions, the pin, the stderr report on
 * damage, and the host normalisation helpers. Most tests tamper with one stored file through
 * `writeDER` or by removing it, then call `loadOrCreate` again and compare pins, keys or roots
 * with the earlier result. `persistedLeafMissingSANLabels` is checked against both issued and
 * hand-forged leaves, and TLSPinHolder's update and read calls are checked last.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>

#include "http/TlsServerContext.hpp"
#include "pairing/IdentityTestSupport.hpp"
#include "tls/TLSManager.hpp"
#include "tls/TLSPinHolder.hpp"
#include "tls/TLSTestSupport.hpp"

namespace qmz {
namespace {

using namespace std::chrono;
using testing::fileMode;
using testing::readFile;
using testing::TempDir;

// Writes raw DER bytes with mode 0600, matching the mode the manager gives its private key.
void writeDER(const std::filesystem::path& path, const DERBytes& bytes) {
  testing::writeFile(path, std::string(bytes.begin(), bytes.end()), 0600);
}

// Counts every entry in the directory, so a leftover temporary file raises the count above three.
std::size_t entriesIn(const std::filesystem::path& dir) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

class TLSManagerStore : public ::testing::Test {
 protected:
  TempDir dir_;
  // Two levels below the temporary root, so the test can check that missing parent directories are
  // created too.
  TLSManager manager_{dir_ / "data/QuillmereHost/tls"};
};

TEST_F(TLSManagerStore, IssuesPrivateFilesOnceAndThenReusesThem) {
  auto issued = manager_.loadOrCreate({"192.168.1.20"});
  // Both the tls directory and the parent it created must be private to the owner.
  EXPECT_EQ(fileMode(manager_.directory()), 0700u);
  EXPECT_EQ(fileMode(dir_ / "data/QuillmereHost"), 0700u);
  EXPECT_EQ(fileMode(manager_.privateKeyPath()), 0600u);
  EXPECT_EQ(entriesIn(manager_.directory()), 3u) << "no temporary files left behind";
  EXPECT_EQ(readFile(manager_.certificatePath()), std::string(issued.certificateDER.begin(), issued.certificateDER.end()));
  // The chain is the server certificate followed by the root.
  EXPECT_EQ(issued.certificateChainDER(), (std::vector<DERBytes>{issued.certificateDER, issued.rootCertificateDER}));
  EXPECT_EQ(issued.pinSHA256Hex, TLSMaterial::pinForCertificate(issued.certificateDER));
  EXPECT_EQ(issued.pinSHA256Hex.size(), 64u);
  // 64 lowercase hex digits, the length of a SHA-256 digest in hex.
  EXPECT_EQ(issued.pinSHA256Hex.find_first_not_of("0123456789abcdef"), std::string::npos);

  // Same hosts, fewer hosts, or the same ones written differently: the stored set is used as it is.
  for (const std::vector<std::string>& hosts :
       {std::vector<std::string>{"192.168.1.20"}, {}, {" LocalHost. ", "192.168.1.20", "127.0.0.1"}}) {
    // A fresh manager on the same directory can only return equal material by reading the stored
    // files. Hosts that are already covered, fewer hosts, or the same hosts spelled differently
    // never trigger a reissue.
    EXPECT_EQ(TLSManager(manager_.directory()).loadOrCreate(hosts), issued);
  }
}

// "abc" is not a certificate, so the pin is a lowercase hex digest of the raw bytes given, with no
// parsing involved.
TEST_F(TLSManagerStore, PinIsTheDigestOfTheWholeCertificate) {
  // SHA-256 of the three bytes "abc".
  EXPECT_EQ(TLSMaterial::pinForCertificate(DERBytes{'a', 'b', 'c'}),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(TLSManagerStore, ANewHostOrAMissingFileIssuesACompletelyNewSet) {
  auto first = manager_.loadOrCreate({"192.168.1.20"});
  // Adding a host replaces everything, including the root.
  auto second = manager_.loadOrCreate({"192.168.1.20", "100.100.1.2"});
  EXPECT_NE(second.pinSHA256Hex, first.pinSHA256Hex);
  EXPECT_NE(second.rootCertificateDER, first.rootCertificateDER);
  // The new leaf names the added address, so nothing is missing.
  EXPECT_EQ(manager_.persistedLeafMissingSANLabels({"100.100.1.2"}), std::vector<std::string>{});

  // Removing any one of the three files makes the next call replace all of them. The count check
  // shows the old files are overwritten, with none left beside the new ones.
  for (const auto& path : {manager_.certificatePath(), manager_.rootCertificatePath(), manager_.privateKeyPath()}) {
    auto before = manager_.loadOrCreate({});
    std::filesystem::remove(path);
    auto after = manager_.loadOrCreate({});
    EXPECT_NE(after.pinSHA256Hex, before.pinSHA256Hex) << path;
    EXPECT_NE(after.rootCertificateDER, before.rootCertificateDER) << path;
    EXPECT_NE(after.privateKeyDER, before.privateKeyDER) << path;
    EXPECT_EQ(entriesIn(manager_.directory()), 3u);
  }
}

TEST_F(TLSManagerStore, AnExpiredPairIsStillUsed) {
  // 730 days back puts the whole 365-day validity in the past, yet the manager reuses the expired
  // pair instead of reissuing it.
  ManualClock twoYearsAgo(system_clock::now() - hours(24 * 730));
  auto old = TLSManager(manager_.directory(), twoYearsAgo).loadOrCreate({});
  EXPECT_EQ(manager_.loadOrCreate({}), old);
}

// Each case forges a leaf on the stored key that breaks exactly one rule. This covers extra
// clientAuth, no extendedKeyUsage, no basicConstraints, CA:TRUE and no subjectAltName. Every such
// leaf must cause a complete new set.
TEST_F(TLSManagerStore, ALeafThatCannotBePinnedOrIsCorruptIsReplaced) {
  struct Case {
    const char* label;
    std::vector<std::pair<int, std::string>> extensions;
  };
  const std::string names = "DNS:localhost,IP:127.0.0.1";
  const Case cases[] = {
      {"serverAuth and clientAuth",
       {{NID_basic_constraints, "critical,CA:FALSE"}, {NID_ext_key_usage, "serverAuth,clientAuth"},
        {NID_subject_alt_name, names}}},
      {"no extendedKeyUsage", {{NID_basic_constraints, "critical,CA:FALSE"}, {NID_subject_alt_name, names}}},
      {"no basicConstraints", {{NID_ext_key_usage, "serverAuth"}, {NID_subject_alt_name, names}}},
      {"an authority", {{NID_basic_constraints, "critical,CA:TRUE"}, {NID_ext_key_usage, "serverAuth"},
                        {NID_subject_alt_name, names}}},
      {"no subjectAltName", {{NID_basic_constraints, "critical,CA:FALSE"}, {NID_ext_key_usage, "serverAuth"}}},
  };
  // The stored server key with a hand-made leaf, signed by a hand-made root
  // that replaces the stored one (whose key is never kept).
  auto plantLeaf = [this](const TLSMaterial& stored, const std::vector<std::pair<int, std::string>>& extensions) {
    // A fresh root key is generated for every plant, and it is never stored.
    testing::PKeyPtr rootKey(EVP_EC_gen("P-256"));
    testing::X509Ptr root = testing::forgeLeaf(rootKey.get(), {{NID_basic_constraints, "critical,CA:TRUE"}});
    auto key = testing::parseKey(stored.privateKeyDER);
    // The leaf carries the stored public key, so the stored private key still matches it; only its
    // extensions differ from an issued leaf.
    DERBytes leaf = testing::derOf(testing::forgeLeaf(key.get(), extensions, rootKey.get(), root.get()).get());
    writeDER(manager_.rootCertificatePath(), testing::derOf(root.get()));
    writeDER(manager_.certificatePath(), leaf);
    return leaf;
  };
  // The control case: a hand-made leaf with the right extensions is accepted,
  // so each rejection below comes from the one thing it changes.
  {
    const DERBytes leaf = plantLeaf(manager_.loadOrCreate({}), {{NID_basic_constraints, "critical,CA:FALSE"},
                                                                {NID_ext_key_usage, "serverAuth"},
                                                                {NID_subject_alt_name, names}});
    // The manager keeps the hand-made leaf, which shows that reuse depends on the stored files
    // passing its checks, not on the manager having issued them.
    EXPECT_EQ(manager_.loadOrCreate({}).certificateDER, leaf);
  }
  for (const auto& c : cases) {
    auto stored = manager_.loadOrCreate({});
    const DERBytes forged = plantLeaf(stored, c.extensions);
    auto replaced = manager_.loadOrCreate({});
    EXPECT_NE(replaced.certificateDER, forged) << c.label;
    // Rejection replaces the key and root as well, not only the leaf.
    EXPECT_NE(replaced.privateKeyDER, stored.privateKeyDER) << c.label;
    EXPECT_NE(replaced.rootCertificateDER, stored.rootCertificateDER) << c.label;
  }

  // A root that is no authority: the forged leaf's own form.
  {
    auto stored = manager_.loadOrCreate({});
    auto key = testing::parseKey(stored.privateKeyDER);
    // Only the root is replaced, by a certificate with CA:FALSE, on the stored server key.
    writeDER(manager_.rootCertificatePath(),
             testing::derOf(testing::forgeLeaf(key.get(), {{NID_basic_constraints, "critical,CA:FALSE"}}).get()));
    EXPECT_NE(manager_.loadOrCreate({}).pinSHA256Hex, stored.pinSHA256Hex) << "root without CA";
  }

  // Bytes that are not DER, or trailing bytes after the certificate.
  for (auto corrupt : {DERBytes{0x30, 0x03, 0x02, 0x01}, DERBytes{}}) {
    auto stored = manager_.loadOrCreate({});
    writeDER(manager_.certificatePath(), corrupt);
    EXPECT_NE(manager_.loadOrCreate({}).pinSHA256Hex, stored.pinSHA256Hex);
  }
  {
    auto stored = manager_.loadOrCreate({});
    DERBytes padded = stored.certificateDER;
    // One zero byte after an otherwise valid certificate is enough to reject it, so the whole file
    // must be consumed by the parse.
    padded.push_back(0);
    writeDER(manager_.certificatePath(), padded);
    EXPECT_NE(manager_.loadOrCreate({}).pinSHA256Hex, stored.pinSHA256Hex) << "trailing byte";
  }
}

TEST_F(TLSManagerStore, AKeyFromAnotherIssueIsNotUsed) {
  TempDir other;
  auto foreign = TLSManager(other / "tls").loadOrCreate({});
  auto stored = manager_.loadOrCreate({});
  // The foreign key parses fine but does not match the stored leaf.
  writeDER(manager_.privateKeyPath(), foreign.privateKeyDER);
  auto replaced = manager_.loadOrCreate({});
  EXPECT_NE(replaced.pinSHA256Hex, stored.pinSHA256Hex);
  EXPECT_NE(replaced.privateKeyDER, foreign.privateKeyDER);
  auto leaf = testing::parseX509(replaced.certificateDER);
  // The replacement leaf matches its new key.
  EXPECT_EQ(X509_check_private_key(leaf.get(), testing::parseKey(replaced.privateKeyDER).get()), 1);
}

TEST_F(TLSManagerStore, MaterialTheServerCannotUseIsReplaced) {
  // A root whose public key does not decode still parses as a certificate
  // and is an authority, but a TLS server refuses it as part of its chain.
  auto stored = manager_.loadOrCreate({});
  DERBytes root = stored.rootCertificateDER;
  // The first match is taken as the start of the root's own public key.
  const DERBytes point{0x03, 0x42, 0x00, 0x04};  // BIT STRING holding an uncompressed P-256 point
  auto at = std::search(root.begin(), root.end(), point.begin(), point.end());
  ASSERT_NE(at, root.end());
  // Changes only the point-format byte, so the certificate structure stays valid.
  at[3] = 0x02;  // a compressed-point prefix on 64 bytes: not a point
  writeDER(manager_.rootCertificatePath(), root);
  ASSERT_TRUE(testing::parseX509(root)) << "the damaged root must still parse";

  auto loaded = manager_.loadOrCreate({});
  EXPECT_NE(loaded.rootCertificateDER, root);
  EXPECT_NE(loaded.pinSHA256Hex, stored.pinSHA256Hex);
  // After replacement, the new material loads into a server context without error.
  EXPECT_NO_THROW(TlsServerContext::fromDer(loaded.certificateChainDER(), loaded.privateKeyDER));
  // A second call reuses the replacement, showing it was written to disk.
  EXPECT_EQ(manager_.loadOrCreate({}).pinSHA256Hex, loaded.pinSHA256Hex) << "the new set is kept";
}

// Replacing stored material changes the pin, so every paired phone stops
// connecting: a damaged set is reported in one line naming the file, while
// the first issue and a certificate that only lacks a new address are not.
TEST_F(TLSManagerStore, DamagedMaterialIsReportedByFileWhenReplaced) {
  namespace fs = std::filesystem;
  // Captures everything written to stderr during one `loadOrCreate` call.
  auto replaceWhileCapturing = [this](const std::vector<std::string>& hosts) {
    ::testing::internal::CaptureStderr();
    const TLSMaterial material = manager_.loadOrCreate(hosts);
    std::string err = ::testing::internal::GetCapturedStderr();
    return std::make_pair(material, err);
  };
  {
    auto [first, err] = replaceWhileCapturing({});
    EXPECT_EQ(err, "") << "the first issue is not damage";
    // The new host forces a new pin, but this is a normal reissue and prints nothing.
    auto [widened, errAfterNewAddress] = replaceWhileCapturing({"192.168.1.20"});
    EXPECT_NE(widened.pinSHA256Hex, first.pinSHA256Hex);
    EXPECT_EQ(errAfterNewAddress, "") << "a new address is not damage";
  }

  TempDir other;
  const TLSMaterial foreign = TLSManager(other / "tls").loadOrCreate({});
  const DERBytes& foreignKey = foreign.privateKeyDER;
  struct Case {
    const char* label;
    fs::path file;                         // the file the line must name
    std::function<void()> damage;
  };
  // Each case damages one file. The expected path is the file that must be named in the report.
  const Case cases[] = {
      {"certificate not DER", manager_.certificatePath(), [&] { writeDER(manager_.certificatePath(), {0x30, 0x03}); }},
      {"root empty", manager_.rootCertificatePath(), [&] { writeDER(manager_.rootCertificatePath(), {}); }},
      {"key of another issue", manager_.privateKeyPath(), [&] { writeDER(manager_.privateKeyPath(), foreignKey); }},
      {"key missing", manager_.privateKeyPath(), [&] { fs::remove(manager_.privateKeyPath()); }},
      // Same name and key type, a valid authority, but not the one that
      // signed the server certificate: the chain would not verify.
      {"root of another host", manager_.rootCertificatePath(),
       [&] { writeDER(manager_.rootCertificatePath(), foreign.rootCertificateDER); }},
      {"leaf an authority", manager_.certificatePath(),
       [&] {
         // Same hosts as the stored set, so this call reuses it and returns the stored key. The
         // forged leaf then matches that key and names every address, so only CA:TRUE is wrong.
         auto key = testing::parseKey(manager_.loadOrCreate({"192.168.1.20"}).privateKeyDER);
         writeDER(manager_.certificatePath(),
                  testing::derOf(testing::forgeLeaf(key.get(), {{NID_basic_constraints, "critical,CA:TRUE"},
                                                                {NID_ext_key_usage, "serverAuth"},
                                                                {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:192.168.1.20"}})
                                     .get()));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Every case starts from an empty directory and a fresh issue, so damage never accumulates
    // across cases.
    fs::remove_all(manager_.directory());
    const TLSMaterial stored = manager_.loadOrCreate({"192.168.1.20"});
    c.damage();
    ::testing::internal::CaptureStderr();
    const TLSMaterial replaced = manager_.loadOrCreate({"192.168.1.20"});
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(replaced.pinSHA256Hex, stored.pinSHA256Hex);
    // Exactly one line of stderr per replacement.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(err.starts_with("[TLSManager] stored TLS material is damaged (" + c.file.string() + ": ")) << err;
    EXPECT_TRUE(err.ends_with("every paired phone must pair again\n")) << err;
  }
}

TEST_F(TLSManagerStore, FailsOnlyWhenNothingCanBeWritten) {
  // A regular file where a directory is needed, so `blocker/tls` can never be created.
  testing::writeFile(dir_ / "blocker", "");
  TLSManager blocked(dir_ / "blocker/tls");
  EXPECT_THROW(blocked.loadOrCreate({}), TLSError);
  // The label query fails the same way when the directory cannot be set up.
  EXPECT_THROW(blocked.persistedLeafMissingSANLabels({"a"}), TLSError);
}

TEST_F(TLSManagerStore, MissingLabelsAreTheNormalisedHostsTheLeafDoesNotName) {
  // With no stored certificate there is nothing to compare against, so the call throws instead of
  // reporting every host missing.
  EXPECT_THROW(manager_.persistedLeafMissingSANLabels({"192.168.1.20"}), TLSError) << "no certificate yet";

  manager_.loadOrCreate({"192.168.1.20", "Work.Local."});
  EXPECT_EQ(manager_.persistedLeafMissingSANLabels({"192.168.1.20", " work.local ", "localhost", "127.0.0.1"}),
            std::vector<std::string>{});
  EXPECT_EQ(manager_.persistedLeafMissingSANLabels({"10.0.0.5", " ", "192.168.1.20", "NEW.host.", "10.0.0.5", "..."}),
            (std::vector<std::string>{"10.0.0.5", "new.host", "10.0.0.5"}));
  // An address written as a name is not the address entry, and the reverse.
  EXPECT_EQ(manager_.persistedLeafMissingSANLabels({"::1"}), std::vector<std::string>{"::1"});

  // A leaf without subjectAltName misses every non-empty host.
  auto stored = manager_.loadOrCreate({});
  auto key = testing::parseKey(stored.privateKeyDER);
  // A forged leaf with no subjectAltName at all.
  writeDER(manager_.certificatePath(),
           testing::derOf(testing::forgeLeaf(key.get(), {{NID_ext_key_usage, "serverAuth"}}).get()));
  EXPECT_EQ(manager_.persistedLeafMissingSANLabels({"localhost", "", "127.0.0.1", "Host."}),
            (std::vector<std::string>{"localhost", "127.0.0.1", "host"}));

  // Unparseable leaf bytes make the query throw.
  writeDER(manager_.certificatePath(), DERBytes{1, 2, 3});
  EXPECT_THROW(manager_.persistedLeafMissingSANLabels({"a"}), TLSError);
}

TEST(TLSManagerHosts, NormalisationAndEntries) {
  // Normalisation trims surrounding whitespace including tabs, carriage returns and newlines,
  // lowercases, and strips every trailing dot. A result that ends up empty becomes nullopt.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"  Host.Example.COM.. \n", "host.example.com"}, {"\t\r\n", std::nullopt}, {"...", std::nullopt},
      {"", std::nullopt}, {"a.b", "a.b"}, {" 10.0.0.1 ", "10.0.0.1"},
  };
  for (const auto& [host, expected] : cases) EXPECT_EQ(TLSManager::normalizedHost(host), expected) << host;

  EXPECT_EQ(TLSManager::normalizedSubjectAlternativeHosts({}), (std::vector<std::string>{"localhost", "127.0.0.1"}));
  EXPECT_EQ(TLSManager::normalizedSubjectAlternativeHosts({"B", "localhost.", "a", "b", " ", "127.0.0.1"}),
            (std::vector<std::string>{"localhost", "127.0.0.1", "b", "a"}));

  using Bytes = std::array<std::uint8_t, 4>;
  EXPECT_EQ(TLSManager::ipv4AddressBytes("192.168.1.20"), (Bytes{192, 168, 1, 20}));
  // Rejected inputs include three or five parts, stray characters, an octet above 255 and
  // non-numeric text.
  for (const char* notIPv4 : {"::1", "1.2.3", "1.2.3.4.5", "01.2.3.4x", "256.1.1.1", "localhost", ""}) {
    EXPECT_EQ(TLSManager::ipv4AddressBytes(notIPv4), std::nullopt) << notIPv4;
  }
  // Hosts that parse as IPv4 become IP entries, and anything else becomes a DNS name, after the
  // two defaults.
  EXPECT_EQ(TLSManager::subjectAlternativeNames({"::1", "10.1.2.3"}),
            (std::vector<SubjectAlternativeName>{SubjectAlternativeName::dnsName("localhost"),
                                                 SubjectAlternativeName::ipAddress({127, 0, 0, 1}),
                                                 SubjectAlternativeName::dnsName("::1"),
                                                 SubjectAlternativeName::ipAddress({10, 1, 2, 3})}));
}

// `current` and `snapshot` both return the most recent update, and an empty string is stored as
// given.
TEST(TLSPinHolder, HandsOutTheLatestTextAsGiven) {
  TLSPinHolder holder("first");
  EXPECT_EQ(holder.current(), "first");
  holder.update("second");
  EXPECT_EQ(holder.snapshot(), "second");
  holder.update("third");
  holder.update("");
  EXPECT_EQ(holder.snapshot(), "");
  EXPECT_EQ(holder.current(), "");
}

}  // namespace
}  // namespace qmz
