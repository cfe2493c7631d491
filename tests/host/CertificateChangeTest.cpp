// A certificate change from start to finish, in a network namespace of its
// own with only `lo`: an address appears, the refresher re-issues the
// certificate, the device server comes back with the new pin and the session
// is closed, while the assistant server keeps serving.

#include "RuntimeFixture.hpp"
#include "network/NetworkNamespace.hpp"
#include "tls/TLSPinHolder.hpp"

namespace qmz {
namespace {

using namespace testing;

class CertificateChangeTest : public RuntimeFixture {};

TEST_F(CertificateChangeTest, AnAddressAddedToTheMachineReissuesTheCertificateAndRebuildsTheDeviceServer) {
  if (auto why = enterFreshNetworkNamespace(); !why.empty()) GTEST_SKIP() << why;
  if (!testing::ip({"link", "set", "lo", "up"})) GTEST_SKIP() << "the ip tool is missing or failed";

  // The machine's own interfaces and resolver; only the refresher's trigger
  // is by hand (evaluateNow), so no debounce is waited for.
  auto o = options();
  o.inventory = {};
  o.requestInterfaces = NetworkInfo::systemInterfaces;
  o.reverseResolver = NetworkInfo::systemReverseLookup;
  auto runtime = std::make_unique<HostRuntime>(environment(), std::move(o));
  runtime->start();
  EXPECT_EQ(log.starting("[Pairing]")[0].text, "[Pairing] routes=No non-loopback IPv4 address");
  const TLSMaterial first = runtime->currentTLSMaterial();

  Phone phone;
  ASSERT_FALSE(pairAndOpen(*runtime, phone, "phone-1").empty());
  auto http = assistant(*runtime);
  const std::uint16_t aiPort = runtime->boundAiPort();

  ASSERT_TRUE(testing::ip({"addr", "add", "10.20.30.40/24", "dev", "lo"}));
  runtime->refresher().evaluateNow();

  const TLSMaterial second = runtime->currentTLSMaterial();
  EXPECT_NE(second.pinSHA256Hex, first.pinSHA256Hex);
  EXPECT_EQ(runtime->services().tlsPinHolder->current(), second.pinSHA256Hex);
  EXPECT_EQ(log.starting("[TLS] LAN app rebuilt")[0].text,
            "[TLS] LAN app rebuilt with new certificate. SAN=10.20.30.40, 10.20.30.40");
  EXPECT_EQ(log.starting("[TLS] regenerated certificate")[0].text,
            "[TLS] regenerated certificate. new pin=" + second.pinSHA256Hex + ". SAN=10.20.30.40, 10.20.30.40");
  EXPECT_FALSE(runtime->statusSnapshot().hasActiveSession);
  const auto missing = TLSManager(folder.path() / "data" / "tls").persistedLeafMissingSANLabels({"10.20.30.40"});
  EXPECT_TRUE(missing.empty()) << "the stored certificate names the new address";

  // The device reconnects, trusting the new root, and sees the new pin.
  auto https = device(*runtime);
  ASSERT_TRUE(https->connected());
  const std::string token = [&] {
    auto pairing = device(*runtime);
    return pair(*pairing, phone, "phone-1", runtime->currentPairingCode().first);
  }();
  Json opened = openSession(*https, phone, "phone-1", token);
  ASSERT_TRUE(opened.is_object());
  EXPECT_EQ(opened.at("tls_pin_sha256"), second.pinSHA256Hex);

  EXPECT_EQ(runtime->boundAiPort(), aiPort);
  EXPECT_EQ(http->request("GET", "/v1/qmz/state", {{"x-qmz-local-token", runtime->localAPIToken()}}).status, 200);
  runtime->stop();
}

}  // namespace
}  // namespace qmz
