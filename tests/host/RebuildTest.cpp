// The device server's rebuild after a certificate change: success, unusable
// material, a failed start with its rollback, a failed rollback and the
// attempts to listen again that follow it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "RuntimeFixture.hpp"
#include "network/NetworkNamespace.hpp"
#include "http/HttpServer.hpp"
#include "http/TlsServerContext.hpp"
#include "tls/TLSManager.hpp"
#include "tls/TLSPinHolder.hpp"

namespace qmz {
namespace {

using namespace testing;
using Line = LogRecorder::Line;

// Scans the advertiser's current text record for the pin_sha256 key; nullopt when the record has
// no such key.
std::optional<std::string> publishedPin(HostRuntime& runtime) {
  for (const auto& [key, value] : runtime.advertiser().currentTextRecord()) {
    if (key == "pin_sha256") return value;
  }
  return std::nullopt;
}

class RebuildTest : public RuntimeFixture {
 protected:
  /// New material for `host`, issued in a folder of its own.
  TLSMaterial issue(const std::string& host) {
    // Each host name gets its own folder, so the first call for a name creates new material
    // instead of loading the fixture's.
    return TLSManager(folder.path() / ("issued-" + host)).loadOrCreate({host, host});
  }

  /// What the refresher does before it asks for the rebuild.
  void publish(HostRuntime& runtime, const TLSMaterial& material) {
    // Pin holder and advertiser get the new pin before the rebuild is asked for, which lets the
    // tests see whether a failure rolls both back.
    runtime.services().tlsPinHolder->update(material.pinSHA256Hex);
    runtime.advertiser().updatePin(material.pinSHA256Hex);
  }

  /// Options whose device-server builds fail where `fails` says (by call
  /// number, 1 = start).
  HostRuntime::Options failingBuilds(std::function<bool(int call)> fails) {
    auto o = options();
    // The counter sits behind a shared_ptr so every copy of the factory counts the same calls: 1
    // is the start, 2 the rebuild's server and 3 the rollback's. The thrown message is what the
    // tests later match.
    o.makeLanApp = [calls = std::make_shared<std::atomic<int>>(0), fails](
                       const AppEnvironment& env, const HostServices& services,
                       std::shared_ptr<TlsServerContext> tls, const ApiProbes& probes) {
      if (fails(++*calls)) throw HttpServerError("cannot listen on 127.0.0.1:0: Address already in use");
      return ApiServers::makeLanApp(env, services, std::move(tls), probes);
    };
    return o;
  }
};

TEST_F(RebuildTest, ANewCertificateReplacesTheDeviceServerClosesTheSessionAndKeepsTheAssistantServer) {
  auto runtime = makeRuntime();
  runtime->start();
  Phone phone;
  ASSERT_FALSE(pairAndOpen(*runtime, phone, "phone-1").empty());
  const std::uint16_t aiPort = runtime->boundAiPort();
  auto http = assistant(*runtime);

  const TLSMaterial next = issue("10.9.8.7");
  publish(*runtime, next);
  runtime->requestCertificateRebuild(next, {"10.9.8.7", "10.9.8.7"});

  // Exactly one TLS line, and it goes to standard output (false), so the rebuild logged no failure
  // or rollback.
  EXPECT_EQ(log.starting("[TLS]"), (std::vector<Line>{{false, "[TLS] LAN app rebuilt with new certificate. SAN=10.9.8.7, 10.9.8.7"}}));
  EXPECT_FALSE(runtime->statusSnapshot().hasActiveSession);
  EXPECT_EQ(runtime->currentTLSMaterial(), next);
  // The client trusts only the new root, so a working connection proves the new certificate is
  // served.
  auto https = device(*runtime);  // trusts only the new root
  ASSERT_TRUE(https->connected());
  EXPECT_EQ(https->request("GET", "/v1/health").status, 200);
  EXPECT_EQ(runtime->boundAiPort(), aiPort);
  EXPECT_EQ(http->request("GET", "/v1/qmz/state", {{"x-qmz-local-token", runtime->localAPIToken()}}).status, 200)
      << "the assistant connection survives the rebuild";
}

TEST_F(RebuildTest, UnusableMaterialKeepsServerAndSessionAndRepublishesTheOldPin) {
  auto runtime = makeRuntime();
  runtime->start();
  Phone phone;
  ASSERT_FALSE(pairAndOpen(*runtime, phone, "phone-1").empty());
  const TLSMaterial old = runtime->currentTLSMaterial();
  const std::uint16_t port = runtime->boundLanPort();

  TLSMaterial broken = issue("10.9.8.7");
  // Half the DER cannot be parsed, so building the TLS configuration fails before the running
  // server is touched.
  broken.certificateDER.resize(broken.certificateDER.size() / 2);
  publish(*runtime, broken);
  runtime->requestCertificateRebuild(broken, {"10.9.8.7", "10.9.8.7"});

  auto lines = log.starting("[TLS]");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].toStandardError);
  EXPECT_TRUE(lines[0].text.starts_with("[TLS] failed to build new TLSConfiguration: ")) << lines[0].text;
  EXPECT_TRUE(lines[0].text.ends_with(". rolling back pin.")) << lines[0].text;
  EXPECT_EQ(runtime->services().tlsPinHolder->current(), old.pinSHA256Hex);
  EXPECT_EQ(publishedPin(*runtime), old.pinSHA256Hex);
  EXPECT_TRUE(runtime->statusSnapshot().hasActiveSession);
  EXPECT_EQ(runtime->boundLanPort(), port);
  EXPECT_EQ(runtime->currentTLSMaterial(), old);
}

TEST_F(RebuildTest, ANewServerThatCannotStartIsRolledBackToTheStoredMaterial) {
  // Only call 2, the rebuild, fails; call 3, the rollback, succeeds.
  auto runtime = std::make_unique<HostRuntime>(environment(), failingBuilds([](int call) { return call == 2; }));
  runtime->start();
  const TLSMaterial stored = runtime->currentTLSMaterial();
  // The session is opened directly on the host state, so the check below shows that even a
  // rolled-back rebuild closes it.
  runtime->services().hostState->openSession(3600, "127.0.0.1");

  const TLSMaterial next = issue("10.9.8.7");
  publish(*runtime, next);
  runtime->requestCertificateRebuild(next, {"10.9.8.7", "10.9.8.7"});

  EXPECT_EQ(log.starting("[TLS]"),
            (std::vector<Line>{
                {true, "[TLS] LAN app rebuild failed: cannot listen on 127.0.0.1:0: Address already in use. attempting "
                       "rollback."},
                {true, "[TLS] rollback succeeded with pin=" + stored.pinSHA256Hex + "."},
            }));
  EXPECT_FALSE(runtime->statusSnapshot().hasActiveSession);
  EXPECT_EQ(runtime->currentTLSMaterial(), stored);
  EXPECT_EQ(runtime->services().tlsPinHolder->current(), stored.pinSHA256Hex);
  EXPECT_EQ(publishedPin(*runtime), stored.pinSHA256Hex);
  auto https = device(*runtime);
  ASSERT_TRUE(https->connected());
  EXPECT_EQ(https->request("GET", "/v1/health").status, 200);
  EXPECT_FALSE(runtime->statusSnapshot().deviceServerFailure);
}

TEST_F(RebuildTest, AFailedRollbackShowsInTheStatusUntilALaterRebuildSucceeds) {
  auto runtime =
      std::make_unique<HostRuntime>(environment(), failingBuilds([](int call) { return call == 2 || call == 3; }));
  runtime->start();
  const TLSMaterial stored = runtime->currentTLSMaterial();

  const TLSMaterial next = issue("10.9.8.7");
  publish(*runtime, next);
  runtime->requestCertificateRebuild(next, {"10.9.8.7"});

  auto lines = log.starting("[TLS]");
  // The first of the three lines is the rebuild failure; the third schedules a retry after 2 s.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], (Line{true, "[TLS] rollback failed: cannot listen on 127.0.0.1:0: Address already in use. LAN "
                                  "app may be unavailable."}));
  EXPECT_EQ(lines[2], (Line{true, "[TLS] device server down; next attempt to listen in 2 s."}));
  EXPECT_EQ(runtime->boundLanPort(), 0);
  const auto status = runtime->statusSnapshot();
  ASSERT_TRUE(status.deviceServerFailure);
  EXPECT_NE(status.deviceServerFailure->find("Address already in use"), std::string::npos);
  EXPECT_EQ(runtime->currentTLSMaterial(), stored) << "material stays that of the last running server";
  // The pin holder keeps the new pin even though the material stays the old one, until a later
  // rebuild succeeds.
  EXPECT_EQ(runtime->services().tlsPinHolder->current(), next.pinSHA256Hex);

  const TLSMaterial later = issue("10.9.8.8");
  publish(*runtime, later);
  // This rebuild's server is call 4, which the factory lets through, so the failure clears and the
  // port is bound again.
  runtime->requestCertificateRebuild(later, {"10.9.8.8"});
  EXPECT_FALSE(runtime->statusSnapshot().deviceServerFailure);
  EXPECT_NE(runtime->boundLanPort(), 0);
  EXPECT_EQ(runtime->currentTLSMaterial(), later);
}

/// Holds a loopback port by listening on it, until destroyed.
class PortTaker {
 public:
  // Binds to loopback and listens with a backlog of 1; taken_ stays false when bind or listen
  // fails, for example when the port is already in use.
  explicit PortTaker(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    taken_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 1) == 0;
  }
  // Copying is deleted so the socket is closed once, by the one owner.
  ~PortTaker() { ::close(fd_); }
  PortTaker(const PortTaker&) = delete;
  PortTaker& operator=(const PortTaker&) = delete;
  bool taken() const { return taken_; }

 private:
  int fd_;
  bool taken_ = false;
};

/// Polls `done` until it holds; false after `timeout`.
bool eventually(const std::function<bool()>& done, std::chrono::seconds timeout = std::chrono::seconds(30)) {
  // Polls every 10 ms; done is checked once more after the deadline only if it was still false
  // before it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The port was taken just when the rebuilt server wanted it: the device
// server is tried again, later each time, and listens once the port is free;
// meanwhile the status says it is down.
TEST_F(RebuildTest, ADeviceServerLeftDownByATakenPortListensAgainOnceThePortIsFree) {
  // A namespace of its own with only loopback up keeps the fixed port 47910 free of other
  // programs.
  if (auto why = enterFreshNetworkNamespace(); !why.empty()) GTEST_SKIP() << why;
  if (!testing::ip({"link", "set", "lo", "up"})) GTEST_SKIP() << "cannot bring up the namespace's loopback (ip)";
  static constexpr std::uint16_t port = 47910;  // the namespace's ports are all ours
  std::optional<PortTaker> taker;
  // The attempt that succeeds says so only once the test has seen the port
  // listening: the server is in place before the attempt has published its
  // pin and written its line, and the test must wait for the attempt's end.
  std::promise<void> seenListening;
  auto o = options();
  o.logLine = [sink = o.logLine, seen = seenListening.get_future().share()](bool toStandardError,
                                                                             const std::string& line) {
    // The hook holds the success line until the test has seen the port listening, then passes it
    // to the original sink. The wait is capped at 30 s so a failing test does not hang.
    if (line.starts_with("[TLS] device server listening again")) seen.wait_for(std::chrono::seconds(30));
    sink(toStandardError, line);
  };
  // The rebuild's server is built once the old one has let go of the port:
  // that is the moment another program takes it.
  o.makeLanApp = [calls = std::make_shared<int>(0), &taker](const AppEnvironment& env, const HostServices& services,
                                                           std::shared_ptr<TlsServerContext> tls,
                                                           const ApiProbes& probes) {
    // Call 2 is the rebuild's server; taking the port here, after the old server let go, makes
    // that build fail with the address in use.
    if (++*calls == 2) taker.emplace(port);
    return ApiServers::makeLanApp(env, services, std::move(tls), probes);
  };
  auto runtime = std::make_unique<HostRuntime>(environment(port), std::move(o));
  runtime->start();
  ASSERT_EQ(runtime->boundLanPort(), port);

  const TLSMaterial next = issue("10.9.8.7");
  publish(*runtime, next);
  runtime->requestCertificateRebuild(next, {"10.9.8.7"});
  // A taker that could not bind would make the failure come from something else, so the test stops
  // here.
  ASSERT_TRUE(taker && taker->taken());
  ASSERT_EQ(runtime->boundLanPort(), 0);
  ASSERT_TRUE(runtime->statusSnapshot().deviceServerFailure);
  EXPECT_EQ(log.starting("[TLS] device server down").back().text,
            "[TLS] device server down; next attempt to listen in 2 s.");

  // The first attempt finds the port still taken and waits longer.
  scheduler.advance(std::chrono::seconds(2));
  ASSERT_TRUE(eventually([&] { return log.starting("[TLS] device server down").size() == 2; })) << "no second attempt";
  EXPECT_EQ(log.starting("[TLS] device server down").back().text,
            "[TLS] device server down; next attempt to listen in 4 s.");
  const auto still = log.starting("[TLS] device server still unavailable: ");
  ASSERT_EQ(still.size(), 1u);
  EXPECT_NE(still[0].text.find("Address already in use"), std::string::npos) << still[0].text;
  EXPECT_TRUE(runtime->statusSnapshot().deviceServerFailure);
  EXPECT_EQ(runtime->boundLanPort(), 0);

  // Freeing the port before the 4 s advance lets that attempt bind.
  taker.reset();
  scheduler.advance(std::chrono::seconds(4));
  ASSERT_TRUE(eventually([&] { return runtime->boundLanPort() == port; })) << "not listening again";
  // Releases the held log line so the attempt can publish its pin and finish; the checks below
  // wait for that line.
  seenListening.set_value();
  const auto again = [&] { return log.starting("[TLS] device server listening again"); };
  ASSERT_TRUE(eventually([&] { return !again().empty(); })) << "the attempt never finished";
  EXPECT_FALSE(runtime->statusSnapshot().deviceServerFailure);
  const TLSMaterial serving = runtime->currentTLSMaterial();
  EXPECT_EQ(again(), (std::vector<Line>{{false, "[TLS] device server listening again with pin=" +
                                                    serving.pinSHA256Hex + "."}}));
  EXPECT_EQ(runtime->services().tlsPinHolder->current(), serving.pinSHA256Hex);
  EXPECT_EQ(publishedPin(*runtime), serving.pinSHA256Hex);
  auto https = device(*runtime);
  ASSERT_TRUE(https->connected());
  EXPECT_EQ(https->request("GET", "/v1/health").status, 200);
  runtime->stop();
}

TEST_F(RebuildTest, StopWaitsForARebuildThatIsRunning) {
  // Call 2, the rebuild's server, signals entered and then blocks until release, which keeps a
  // rebuild running while stop is called.
  std::promise<void> entered;
  std::promise<void> release;
  auto releaseFuture = release.get_future().share();
  auto o = options();
  o.makeLanApp = [calls = std::make_shared<std::atomic<int>>(0), &entered, releaseFuture](
                     const AppEnvironment& env, const HostServices& services, std::shared_ptr<TlsServerContext> tls,
                     const ApiProbes& probes) {
    if (++*calls == 2) {
      entered.set_value();
      releaseFuture.wait();
    }
    return ApiServers::makeLanApp(env, services, std::move(tls), probes);
  };
  auto runtime = std::make_unique<HostRuntime>(environment(), std::move(o));
  runtime->start();

  const TLSMaterial next = issue("10.9.8.7");
  std::thread rebuild([&] { runtime->requestCertificateRebuild(next, {"10.9.8.7"}); });
  entered.get_future().wait();
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    runtime->stop();
    stopped = true;
  });
  // 50 ms gives a stop that did not wait time to finish; it is a chance to catch one, not a proof.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(stopped) << "stop ran during the rebuild";
  release.set_value();
  rebuild.join();
  stopper.join();
  EXPECT_TRUE(stopped);
  // Stop finished after the rebuild, so it closed the rebuilt server and the port is 0.
  EXPECT_EQ(runtime->boundLanPort(), 0) << "the stop that came second closed the rebuilt server";
}

TEST_F(RebuildTest, ARebuildArrivingAfterStopKeepsTheDeviceServerDownAndItsMaterial) {
  // An evaluation already running when stop() halts the refresher still asks
  // for its rebuild; it must not bring the device server back after stop.
  auto runtime = makeRuntime();
  runtime->start();
  // Stopping first means the rebuild below arrives at a host that is already stopped.
  runtime->stop();
  ASSERT_EQ(runtime->boundLanPort(), 0);

  const TLSMaterial next = issue("10.9.8.7");
  publish(*runtime, next);
  runtime->requestCertificateRebuild(next, {"10.9.8.7"});

  EXPECT_EQ(runtime->boundLanPort(), 0) << "a stopped host listened again";
  // The material still becomes the new one although no server listens, and no failure shows in the
  // status.
  EXPECT_EQ(runtime->currentTLSMaterial(), next) << "the pin holder already carries the new pin";
  EXPECT_FALSE(runtime->statusSnapshot().deviceServerFailure);
}

}  // namespace
}  // namespace qmz
