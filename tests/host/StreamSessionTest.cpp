// The runtime ends the stream with the session it was offered under: when
// another device opens a session, when the device is removed, when the
// session expires and when a certificate change closes it. The stream runs
// over the fake WebRTC library, its offer made through the device server.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "RuntimeFixture.hpp"
#include "streaming/PeerTestSupport.hpp"
#include "streaming/WebRTCSessionManager.hpp"
#include "tls/TLSManager.hpp"

namespace qmz {
namespace {

using namespace testing;

const std::string kMove = R"({"kind":"pointer_move","args":{"x":"10","y":"20"}})";

class StreamSessionTest : public RuntimeFixture {
 protected:
  /// Runtime options whose stream is a real session manager over the fake
  /// library, injecting motion into `fastPath` when the scheduler runs.
  HostRuntime::Options streamingOptions() {
    auto o = options();
    // Sessions expire on the scheduler's time; it starts now, so that the
    // certificates the runtime issues are valid for the phones.
    manualClock.set(SystemClock::shared().now());
    o.clock = &manualClock;
    o.platform.makeSessionManager = [this](std::shared_ptr<CommandQueue> queue, std::shared_ptr<CommandExecutor>,
                                           std::shared_ptr<DisplayManager>) -> std::shared_ptr<RtcSessionManager> {
      WebRTCPeerServices s;
      s.engine = engine;
      s.queue = std::move(queue);
      s.fastPathInjector = fastPath;
      s.fastPathExecutor = std::shared_ptr<Executor>(&scheduler, [](Executor*) {});
      s.displayManager = oneDisplay(1280, 720);
      s.windowBounds = std::make_shared<StaticWindowBounds>();
      s.capturerFactory = FakeVideoCapturer::factory(capturer);
      s.scheduler = std::shared_ptr<Scheduler>(&scheduler, [](Scheduler*) {});
      s.clock = std::shared_ptr<const Clock>(&manualClock, [](const Clock*) {});
      s.transportConfiguration = [] { return RtcTransportConfiguration{}; };
      auto manager = std::make_shared<WebRTCSessionManager>(std::move(s));
      rtc = manager;
      return manager;
    };
    return o;
  }

  bool capturing() {
    std::lock_guard lock(capturer->mutex);
    return capturer->running;
  }

  std::shared_ptr<FakeRtcEngine> engine = [] {
    auto e = std::make_shared<FakeRtcEngine>();
    e->onCreate = [](FakeRtcConnection& c) { c.gatheringComplete = true; };
    return e;
  }();
  std::shared_ptr<MotionRecorder> fastPath = std::make_shared<MotionRecorder>();
  std::shared_ptr<FakeVideoCapturer::Shared> capturer = std::make_shared<FakeVideoCapturer::Shared>();
  std::shared_ptr<WebRTCSessionManager> rtc;
};

TEST_F(StreamSessionTest, TheStreamEndsWithTheSessionItWasOfferedUnder) {
  struct Case {
    const char* name;
    std::function<void(HostRuntime&, const std::string& deviceID)> endSession;
    bool anotherSessionRemains;
  };
  const Case cases[] = {
      {"another device opens a session",
       [this](HostRuntime& runtime, const std::string& deviceID) {
         Phone other;
         ASSERT_FALSE(pairAndOpen(runtime, other, deviceID + "-other").empty());
       },
       true},
      {"the device is removed",
       [](HostRuntime& runtime, const std::string& deviceID) { runtime.removePairedDevice(deviceID); }, false},
      {"the session expires",
       [this](HostRuntime&, const std::string&) {
         scheduler.advance(std::chrono::seconds(static_cast<int>(ApiServers::sessionLifetimeSeconds)));
       },
       false},
      {"the certificate changes",
       [this](HostRuntime& runtime, const std::string&) {
         const TLSMaterial next = TLSManager(folder.path() / "issued").loadOrCreate({"10.9.8.7"});
         runtime.requestCertificateRebuild(next, {"10.9.8.7"});
       },
       false},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string deviceID = "phone-" + std::to_string(++number);
    auto runtime = std::make_unique<HostRuntime>(environment(), streamingOptions());
    runtime->start();
    Phone phone;
    const std::string session = pairAndOpen(*runtime, phone, deviceID);
    ASSERT_FALSE(session.empty());
    auto https = device(*runtime);
    WireResponse offer = https->request("POST", "/v1/webrtc/offer",
                                        {{"x-session-id", session}, {"Content-Type", "application/json"}},
                                        R"({"sdp":"v=0","type":"offer"})");
    ASSERT_EQ(offer.status, 200) << offer.body;

    auto peer = rtc->currentPeer();  // keeps the fake connection alive for the checks
    ASSERT_NE(peer, nullptr);
    auto* connection = engine->connections.back();
    auto pointer = std::make_shared<FakeRtcDataChannel>("pointer-v1");
    connection->observer()->onDataChannel(pointer);
    connection->observer()->onConnectionState(RtcPeerState::connected);
    peer->flushForTesting();
    pointer->receive(kMove);
    scheduler.runReady();
    rtc->flushTransportStates();
    ASSERT_TRUE(capturing());
    ASSERT_EQ(fastPath->commands.size(), 1u);
    ASSERT_EQ(runtime->statusSnapshot().transportState, HostTransportState::connected);

    c.endSession(*runtime, deviceID);

    EXPECT_EQ(rtc->currentPeer(), nullptr);
    EXPECT_EQ(connection->closeCount(), 1);
    EXPECT_FALSE(capturing());
    EXPECT_TRUE(pointer->closed());
    pointer->receive(kMove);
    scheduler.runReady();
    EXPECT_EQ(fastPath->commands.size(), 1u) << "motion of the ended session was injected";
    rtc->flushTransportStates();
    EXPECT_EQ(runtime->statusSnapshot(), (HostStatusSnapshot{c.anotherSessionRemains, HostTransportState::idle}));

    runtime->stop();
    runtime.reset();
    fastPath->commands.clear();
  }
}

}  // namespace
}  // namespace qmz
