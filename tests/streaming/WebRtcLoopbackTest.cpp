// The host peer over the real WebRTC library against an in-process device
// on 127.0.0.1 (no ICE servers).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "base/TimerScheduler.hpp"
#include "capture/FakeScreenGrabber.hpp"
#include "streaming/LoopbackDevice.hpp"
#include "streaming/LoopbackPeerServices.hpp"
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

  std::shared_ptr<RtcEngine> engine = testing::loopbackEngine();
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

// A phone repeats its screen description on the control channel, with the
// values of its offer (nothing to switch, only the bitrate to write) and
// with new ones, and goes through every preset while it streams. The
// library's thread that delivers them must not wait for itself: the engine
// fails the test on any call the adapter refused there, and the library
// would end the process.
TEST_F(WebRtcLoopbackTest, ScreenDescriptionsAndPresetsFromTheDeviceKeepTheStreamGoing) {
  LoopbackDevice device;
  auto peer = WebRTCPeer::create(services(), testing::phoneScreen(), PreferredRoute::lan);
  device.setAnswer(peer->answer(device.createOffer()));
  ASSERT_TRUE(device.waitConnected(20s));
  ASSERT_TRUE(device.waitChannelsOpen(20s));
  ASSERT_TRUE(device.waitFrames(3, 20s));

  const std::vector<std::string> messages = testing::screenDescriptionsAndPresets();
  for (std::size_t round = 1; round <= 3; ++round) {
    for (const auto& message : messages) device.send("control-v1", message, false);
    // The ping is answered after everything before it was handled.
    device.send("control-v1", std::string(1, '\x01'), true);
    ASSERT_TRUE(device.waitMessages("control-v1", round, 20s)) << "round " << round;
    peer->flushForTesting();
  }

  EXPECT_EQ(peer->currentPreset(), QualityPreset::quality);
  EXPECT_EQ(peer->lastClientShortEdge(), 1170);
  const int decoded = device.framesDecoded();
  EXPECT_TRUE(device.waitFrames(decoded + 3, 20s)) << "decoded " << device.framesDecoded();
  EXPECT_FALSE(peer->statistics().empty());
  peer->close();
}

// A phone that describes its screen as empty, negative or a few pixels wide,
// in its offer or later on the control channel, still gets frames: the
// encoder takes no frame with a side below 16 pixels.
TEST_F(WebRtcLoopbackTest, AScreenDescribedAsTinyStillGetsFrames) {
  LoopbackDevice device;
  auto peer = WebRTCPeer::create(services(), ClientInfo{0, 0, 0.0, std::nullopt}, PreferredRoute::lan);
  device.setAnswer(peer->answer(device.createOffer()));
  ASSERT_TRUE(device.waitConnected(20s));
  ASSERT_TRUE(device.waitChannelsOpen(20s));
  ASSERT_TRUE(device.waitFrames(3, 20s)) << "no frame for a screen described as 0x0";
  EXPECT_EQ(device.lastFrameSize(), std::make_pair(28, 16));

  std::size_t pongs = 0;
  for (const auto& [width, height] : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {1170, 2532}, {1, 1}, {390, 844}, {-5, -5}, {1170, 2532}, {15, 2532}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    const Json screen{{"screen_width", width}, {"screen_height", height}, {"scale_factor", 3}};
    device.send("control-v1", Json{{"type", "client_info"}, {"payload", screen}}.dump(), false);
    device.send("control-v1", std::string(1, '\x01'), true);
    ASSERT_TRUE(device.waitMessages("control-v1", ++pongs, 20s));
    peer->flushForTesting();
    const int decoded = device.framesDecoded();
    EXPECT_TRUE(device.waitFrames(decoded + 3, 20s)) << "decoded " << device.framesDecoded();
  }
  EXPECT_EQ(device.lastFrameSize(), std::make_pair(28, 16));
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

// A call into the connection made on one of the library's threads (here in
// a candidate's `done`, which the library runs on its signalling thread) is
// refused with a line and a report instead of ending the process.
TEST_F(WebRtcLoopbackTest, ACallOnOneOfTheLibrarysThreadsIsRefusedInsteadOfEndingTheProcess) {
  std::mutex mutex;
  std::vector<std::string> refused;
  auto recording = makeWebRtcEngine({.loopbackOnly = true,
                                     .cpuAdaptation = false,
                                     .onLibraryThreadCall = [&](const std::string& call) {
                                       std::lock_guard lock(mutex);
                                       refused.push_back(call);
                                     }});
  LoopbackDevice device;
  auto connection = recording->createConnection(RtcTransportConfiguration{});
  connection->addVideoTrack("screen0", "stream0");
  connection->setRemoteOffer(device.createOffer());

  std::promise<std::pair<int, bool>> inside;
  ::testing::internal::CaptureStderr();
  connection->addIceCandidate("candidate:1 1 udp 2122260223 127.0.0.1 40000 typ host", 0, std::string("0"),
                              [&](bool) {
                                const int changed = connection->setVideoEncodingLimits({1'000'000, 2'000'000, 30});
                                connection->setStartBitrate(1'500'000);
                                bool threw = false;
                                try {
                                  connection->statistics();
                                } catch (const RtcError&) {
                                  threw = true;
                                }
                                inside.set_value({changed, threw});
                              });
  auto result = inside.get_future();
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(result.get(), std::make_pair(0, true));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, ::testing::HasSubstr(
                       "[WebRTC] setVideoEncodingLimits refused: called on a thread of the WebRTC library\n"));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(refused, (std::vector<std::string>{"setVideoEncodingLimits", "setStartBitrate", "statistics"}));
  }
  // From the caller's own thread the same calls go through.
  EXPECT_EQ(connection->setVideoEncodingLimits({1'000'000, 2'000'000, 30}), 1);
  EXPECT_FALSE(connection->statistics().empty());
  connection->close();
}

}  // namespace
}  // namespace qmz
