// The host peer over the real WebRTC library against an in-process device
// on 127.0.0.1 (no ICE servers).

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "base/TimerScheduler.hpp"
#include "capture/FakeScreenGrabber.hpp"
#include "streaming/LoopbackDevice.hpp"
#include "streaming/ScreenVideoCapturer.hpp"
#include "streaming/StreamingTestSupport.hpp"
#include "streaming/WebRTCPeer.hpp"

namespace qmz {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackDevice;

class WebRtcLoopbackTest : public ::testing::Test {
 protected:
  WebRTCPeerServices services() {
    WebRTCPeerServices s;
    s.engine = engine;
    s.displayManager = displays;
    s.capturerFactory = ScreenVideoCapturer::factory(displays, [] { return std::make_unique<FakeScreenGrabber>(); });
    s.scheduler = scheduler;
    s.clock = testing::systemClock();
    s.transportConfiguration = [] { return RtcTransportConfiguration{}; };  // loopback only, no STUN
    return s;
  }

  // Polls the host's statistics until `predicate` holds on a report.
  template <typename Predicate>
  bool waitForStatistics(WebRTCPeer& peer, std::chrono::milliseconds timeout, Predicate predicate) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (predicate(peer.statistics())) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  std::shared_ptr<RtcEngine> engine = makeWebRtcEngine({.loopbackOnly = true, .cpuAdaptation = false});
  std::shared_ptr<testing::StaticDisplayManager> displays = testing::oneDisplay(640, 360);
  std::shared_ptr<TimerScheduler> scheduler = std::make_shared<TimerScheduler>("test.timer");
};

TEST_F(WebRtcLoopbackTest, DeviceDecodesTheH264ScreenTrackAndBitrateFollowsThePreset) {
  LoopbackDevice device;
  auto peer = WebRTCPeer::create(services(), std::nullopt, PreferredRoute::lan);
  std::string answer = peer->answer(device.createOffer());

  // H.264 Constrained Baseline only, candidates inside, low-latency edit.
  EXPECT_NE(answer.find("H264/90000"), std::string::npos);
  EXPECT_NE(answer.find("profile-level-id=42e01f"), std::string::npos);
  EXPECT_EQ(answer.find("VP8"), std::string::npos);
  EXPECT_EQ(answer.find("VP9"), std::string::npos);
  EXPECT_NE(answer.find("a=candidate:"), std::string::npos);
  EXPECT_NE(answer.find("127.0.0.1"), std::string::npos);
  EXPECT_NE(answer.find("a=playout-delay:0 1"), std::string::npos);

  device.setAnswer(answer);
  ASSERT_TRUE(device.waitConnected(20s));
  ASSERT_TRUE(device.waitFrames(10, 20s)) << "decoded " << device.framesDecoded();
  EXPECT_EQ(device.lastFrameSize(), std::make_pair(640, 360));

  double encoded = testing::statNumber(peer->statistics(), "outbound-rtp", "framesEncoded").value_or(0);
  EXPECT_TRUE(waitForStatistics(*peer, 20s, [&](const auto& report) {
    return testing::statNumber(report, "outbound-rtp", "framesEncoded").value_or(0) > encoded + 5;
  }));

  // Standard on a display: 2 to 6 Mbit/s. Lite lowers the cap to 3.5.
  std::optional<double> lastTarget;
  EXPECT_TRUE(waitForStatistics(*peer, 20s, [&](const auto& report) {
    lastTarget = testing::statNumber(report, "outbound-rtp", "targetBitrate");
    return lastTarget && *lastTarget >= 2'000'000 && *lastTarget <= 6'000'000;
  })) << "last target bitrate " << lastTarget.value_or(-1);
  peer->handleClientMessage(ClientMessage(QualityPreset::lite));
  peer->flushForTesting();
  EXPECT_TRUE(waitForStatistics(*peer, 20s, [&](const auto& report) {
    lastTarget = testing::statNumber(report, "outbound-rtp", "targetBitrate");
    return lastTarget && *lastTarget > 0 && *lastTarget <= 3'500'000;
  })) << "last target bitrate " << lastTarget.value_or(-1);
  peer->close();
}

TEST_F(WebRtcLoopbackTest, PingIsAnsweredOnTheChannelItCameFrom) {
  LoopbackDevice device;
  auto peer = WebRTCPeer::create(services(), std::nullopt, PreferredRoute::lan);
  device.setAnswer(peer->answer(device.createOffer()));
  ASSERT_TRUE(device.waitConnected(20s));
  ASSERT_TRUE(device.waitChannelsOpen(20s));

  device.send("pointer-v1", std::string(1, '\x01'), true);
  ASSERT_TRUE(device.waitMessages("pointer-v1", 1, 5s));
  EXPECT_EQ(device.messages("pointer-v1"), std::vector<std::string>{std::string(1, '\x02')});
  // A text ping counts as a ping too: the binary flag is not consulted.
  device.send("control-v1", std::string(1, '\x01'), false);
  ASSERT_TRUE(device.waitMessages("control-v1", 1, 5s));
  EXPECT_EQ(device.messages("control-v1"), std::vector<std::string>{std::string(1, '\x02')});
  EXPECT_TRUE(device.messages("pointer-v1").size() == 1);
  peer->close();
}

// The library itself aborts the process on some calls to a closed
// connection (the start bitrate, for one); the adapter refuses them all.
TEST_F(WebRtcLoopbackTest, AClosedConnectionRefusesEveryCallWithoutEndingTheProcess) {
  LoopbackDevice device;
  const std::string offer = device.createOffer();
  auto connection = engine->createConnection(RtcTransportConfiguration{});
  connection->addVideoTrack("screen0", "stream0");
  connection->setRemoteOffer(offer);
  connection->setLocalAnswer(connection->createAnswer());
  ASSERT_FALSE(connection->statistics().empty());
  connection->close();

  connection->setStartBitrate(3'000'000);
  EXPECT_EQ(connection->setVideoEncodingLimits({1'000'000, 2'000'000, 30}), 0);
  EXPECT_THROW(connection->statistics(), RtcError);
  EXPECT_THROW(connection->setRemoteOffer(offer), RtcError);
  EXPECT_THROW(connection->createAnswer(), RtcError);
  std::promise<bool> added;
  connection->addIceCandidate("candidate:1 1 udp 2122260223 127.0.0.1 40000 typ host", 0, std::string("0"),
                              [&](bool accepted) { added.set_value(accepted); });
  EXPECT_FALSE(added.get_future().get());
  connection->close();
}

}  // namespace
}  // namespace qmz
