// Capture-target switching, the stream-stopped fallback and the device's
// messages, over the fake library and a fake capturer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>

#include "audit/AuditRecord.hpp"
#include "commands/AIEventHub.hpp"
#include "commands/CommandQueue.hpp"
#include "streaming/PeerTestSupport.hpp"
#include "streaming/QualityPresets.hpp"

namespace qmz {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::HeldAudit;
using testing::MotionRecorder;

class WebRTCPeerCaptureTest : public testing::FakePeerFixture {
 protected:
  void clearCalls() {
    std::lock_guard lock(capturer->mutex);
    capturer->calls.clear();
  }
  void failNextStarts(int count) {
    std::lock_guard lock(capturer->mutex);
    capturer->failStarts = count;
  }
  void streamStops() {
    std::function<void()> handler;
    {
      std::lock_guard lock(capturer->mutex);
      handler = capturer->onStreamStopped;
    }
    handler();
  }
};

TEST_F(WebRTCPeerCaptureTest, SwitchingRestartsTheCapturerWithTheTargetsSizeAndBitrate) {
  displays = std::make_shared<testing::StaticDisplayManager>(std::vector<DisplayManager::DisplayInfo>{
      {1, "Main", {0, 0, 3024, 1964}, true, true}, {2, "Side", {3024, 0, 1920, 1080}, false, false}});
  windows->set(7, DesktopRect{100, 100, 3400, 2200});
  windows->set(8, DesktopRect{100, 100, 801, 601});
  auto peer = makePeer(ClientInfo{390, 844, 3.0, QualityPreset::quality});

  EXPECT_EQ(peer->reconfigureCapture(CaptureTarget::specificDisplay(2)), std::make_pair(692, 390));
  EXPECT_EQ(peer->reconfigureCapture(CaptureTarget::window(8)), std::make_pair(800, 600));
  EXPECT_EQ(capturerCalls(), (std::vector<std::string>{"stop", "reconfigure display 2 692x390@60", "start", "stop",
                                                       "reconfigure window 8 800x600@60", "start"}));
  EXPECT_EQ(connection->limits().back(), (RtcVideoEncodingLimits{5'000'000, 14'000'000, 60}));
  EXPECT_EQ(connection->fakeSource()->lastFormat(), (FakeRtcVideoSource::Format{800, 600, 60}));
  // Beyond 2560 per side a window is scaled like a display.
  EXPECT_EQ(peer->reconfigureCapture(CaptureTarget::window(7)), std::make_pair(602, 390));
  EXPECT_EQ(peer->currentCaptureTarget(), CaptureTarget::window(7));
}

TEST_F(WebRTCPeerCaptureTest, AFailedSwitchKeepsStreamingAndRecordingThePreviousTarget) {
  windows->set(8, DesktopRect{0, 0, 640, 480});
  auto peer = makePeer();
  peer->reconfigureCapture(CaptureTarget::window(8));
  clearCalls();

  // A window that has closed: nothing is touched.
  try {
    peer->reconfigureCapture(CaptureTarget::window(9));
    FAIL();
  } catch (const WebRTCPeerError& error) {
    EXPECT_EQ(error.code(), WebRTCPeerError::Code::windowNotFound);
  }
  EXPECT_EQ(peer->currentCaptureTarget(), CaptureTarget::window(8));
  EXPECT_TRUE(capturerCalls().empty());

  // A capture that will not start: the previous one runs again.
  failNextStarts(1);
  EXPECT_THROW(peer->reconfigureCapture(CaptureTarget::display()), VideoCapturerError);
  EXPECT_EQ(peer->currentCaptureTarget(), CaptureTarget::window(8));
  EXPECT_EQ(capturerCalls(), (std::vector<std::string>{"stop", "reconfigure display 1 1846x1200@30", "start",
                                                       "reconfigure window 8 640x480@30", "start"}));
}

TEST_F(WebRTCPeerCaptureTest, AStoppedWindowStreamFallsBackToTheDisplayOnce) {
  windows->set(8, DesktopRect{0, 0, 640, 480});
  auto peer = makePeer();
  int fallbacks = 0;
  peer->setOnFallbackToDisplay([&] { ++fallbacks; });
  peer->reconfigureCapture(CaptureTarget::window(8));
  clearCalls();

  ::testing::internal::CaptureStderr();
  streamStops();
  peer->flushForTesting();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[WebRTC] ウィンドウストリーム停止 - ディスプレイキャプチャにフォールバック\n");
  EXPECT_EQ(fallbacks, 1);
  EXPECT_EQ(peer->currentCaptureTarget(), CaptureTarget::display());
  EXPECT_EQ(capturerCalls(), (std::vector<std::string>{"stop", "reconfigure display 1 1846x1200@30", "start"}));

  // A display stream that stops is left alone.
  clearCalls();
  streamStops();
  peer->flushForTesting();
  EXPECT_TRUE(capturerCalls().empty());
  EXPECT_EQ(fallbacks, 1);
}

TEST_F(WebRTCPeerCaptureTest, AFailedFallbackIsRetriedInsteadOfLeavingTheStreamFrozen) {
  windows->set(8, DesktopRect{0, 0, 640, 480});
  auto peer = makePeer();
  int fallbacks = 0;
  peer->setOnFallbackToDisplay([&] { ++fallbacks; });
  peer->reconfigureCapture(CaptureTarget::window(8));
  windows->remove(8);
  failNextStarts(3);  // the display start and the window restart fail, then the retry's start fails too
  clearCalls();

  ::testing::internal::CaptureStderr();
  streamStops();
  peer->flushForTesting();
  EXPECT_EQ(peer->currentCaptureTarget(), CaptureTarget::display());
  EXPECT_EQ(fallbacks, 0);
  scheduler->advance(2s);  // first retry: fails
  peer->flushForTesting();
  scheduler->advance(2s);  // second retry: starts
  peer->flushForTesting();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("[WebRTC] フォールバック失敗: "));
  EXPECT_THAT(log, HasSubstr("[ScreenCapture] キャプチャ再試行失敗: "));
  EXPECT_EQ(capturerCalls().back(), "start");
  std::lock_guard lock(capturer->mutex);
  EXPECT_TRUE(capturer->running);
  EXPECT_EQ(peer->currentCaptureTarget(), CaptureTarget::display());
}

TEST_F(WebRTCPeerCaptureTest, ACloseRightAfterConnectingLeavesNoCaptureRunning) {
  // The start that follows "connected" and the stop of close() run on one
  // executor in that order, so the stop can never overtake a pending start.
  for (int round = 0; round < 20; ++round) {
    auto peer = makePeer();
    connection->observer()->onConnectionState(RtcPeerState::connected);
    peer->close();
    auto calls = capturerCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "stop");
    std::lock_guard lock(capturer->mutex);
    EXPECT_FALSE(capturer->running);
    capturer->calls.clear();
  }
}

TEST_F(WebRTCPeerCaptureTest, AClosedPeerNeverStartsCapturingAgain) {
  windows->set(8, DesktopRect{0, 0, 640, 480});
  auto peer = makePeer();
  peer->close();
  clearCalls();
  try {
    peer->reconfigureCapture(CaptureTarget::window(8));
    ADD_FAILURE() << "a closed peer switched its capture";
  } catch (const WebRTCPeerError& error) {
    EXPECT_EQ(error.code(), WebRTCPeerError::Code::peerClosed);
  }
  connection->observer()->onConnectionState(RtcPeerState::connected);
  peer->flushForTesting();
  EXPECT_EQ(capturerCalls(), std::vector<std::string>{});
  EXPECT_EQ(peer->currentCaptureTarget(), CaptureTarget::display());
  std::lock_guard lock(capturer->mutex);
  EXPECT_FALSE(capturer->running);
}

TEST_F(WebRTCPeerCaptureTest, QualityPresetMessagesReconfigureOnlyOnChange) {
  auto peer = makePeer();
  ::testing::internal::CaptureStderr();
  peer->handleControlMessage(std::span(reinterpret_cast<const std::uint8_t*>(R"({"type":"quality_preset","payload":"standard"})"), 46));
  peer->handleClientMessage(ClientMessage(QualityPreset::quality));
  peer->flushForTesting();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("[WebRTC] qualityPreset 受信: 既に standard のため無視\n"));
  EXPECT_THAT(log, HasSubstr("[WebRTC] qualityPreset 受信: standard → quality\n"));
  EXPECT_THAT(log, HasSubstr("[WebRTC] qualityPreset によるキャプチャ再設定完了\n"));
  EXPECT_EQ(capturerCalls(), (std::vector<std::string>{"stop", "reconfigure display 1 2216x1440@60", "start"}));
  EXPECT_EQ(peer->captureSize(), std::make_pair(2216, 1440));
  EXPECT_EQ(peer->frameRate(), 60);
}

void send(WebRTCPeer& peer, const std::string& text) {
  peer.handleControlMessage(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST_F(WebRTCPeerCaptureTest, UndecodableMessagesAreDroppedAndMotionTakesTheFastPath) {
  auto fastPath = std::make_shared<MotionRecorder>();
  auto s = services();
  s.fastPathInjector = fastPath;
  auto peer = WebRTCPeer::create(s, std::nullopt, PreferredRoute::lan);
  ::testing::internal::CaptureStderr();
  send(*peer, std::string("\x01\x01", 2));
  send(*peer, R"({"kind":"pointer_move","args":{"x":"12"}})");
  send(*peer, R"({"kind":"pointer_move","args":{"x":"12.5","y":"30"}})");
  ASSERT_TRUE(fastPath->waitFor(1));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("[WebRTC] コマンドデコード失敗: "));
  EXPECT_THAT(log, HasSubstr("[WebRTC] ペイロード変換失敗: Missing required argument: y\n"));
  std::lock_guard lock(fastPath->mutex);
  EXPECT_EQ(fastPath->commands[0].kind, CommandKind::pointerMove);
  EXPECT_EQ(fastPath->commands[0].args.at("x"), "12.50");
  EXPECT_EQ(fastPath->commands[0].source, CommandSource::human);
}

TEST_F(WebRTCPeerCaptureTest, AMessageCannotForgeALogLine) {
  auto peer = WebRTCPeer::create(services(), std::nullopt, PreferredRoute::lan);
  ::testing::internal::CaptureStderr();
  // The argument's value is quoted in the error text of the failed conversion.
  send(*peer, "{\"kind\":\"pointer_move\",\"args\":{\"x\":\"1\\n[TLS] forged\\u001b[2J\",\"y\":\"3\"}}");
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("[WebRTC] ペイロード変換失敗: "));
  EXPECT_THAT(log, HasSubstr("1\\n[TLS] forged\\x1b[2J"));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
}

TEST_F(WebRTCPeerCaptureTest, PointerCommandsAreFittedIntoTheCapturedWindow) {
  auto fastPath = std::make_shared<MotionRecorder>();
  auto s = services();
  s.fastPathInjector = fastPath;
  // The fast path's injections (and the fitting before them) run here, on
  // runReady().
  s.fastPathExecutor = std::shared_ptr<Executor>(scheduler.get(), [](Executor*) {});
  windows->set(77, DesktopRect{100, 200, 400, 300});
  auto peer = WebRTCPeer::create(s, std::nullopt, PreferredRoute::lan);
  peer->reconfigureCapture(CaptureTarget::window(77));

  send(*peer, R"({"kind":"pointer_move","args":{"x":"5000","y":"-40"}})");
  scheduler->runReady();
  {
    std::lock_guard lock(fastPath->mutex);
    ASSERT_EQ(fastPath->commands.size(), 1u);
    EXPECT_EQ(fastPath->commands[0].args.at("x"), "499.00");
    EXPECT_EQ(fastPath->commands[0].args.at("y"), "200.00");
  }

  // The window closes: the move is dropped with its line.
  windows->remove(77);
  ::testing::internal::CaptureStderr();
  send(*peer, R"({"kind":"pointer_move","args":{"x":"150","y":"250"}})");
  scheduler->runReady();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[WebRTC] pointer bounds check failed: Window bounds unavailable for window_id=77\n");
  peer->flushForTesting();
  std::lock_guard lock(fastPath->mutex);
  EXPECT_EQ(fastPath->commands.size(), 1u);
}

TEST_F(WebRTCPeerCaptureTest, WheelStepsForACapturedWindowBringThePointerIntoItFirst) {
  auto fastPath = std::make_shared<MotionRecorder>();
  auto s = services();
  s.fastPathInjector = fastPath;
  s.fastPathExecutor = std::shared_ptr<Executor>(scheduler.get(), [](Executor*) {});
  windows->set(77, DesktopRect{100, 200, 400, 300});
  auto peer = WebRTCPeer::create(s, std::nullopt, PreferredRoute::lan);
  peer->reconfigureCapture(CaptureTarget::window(77));
  const auto injected = [&] {
    std::lock_guard lock(fastPath->mutex);
    std::vector<std::string> out;
    for (const auto& c : fastPath->commands) {
      out.push_back(std::string(rawValue(c.kind)) + (c.args.contains("x") ? " " + c.args.at("x") + "," + c.args.at("y") : ""));
    }
    fastPath->commands.clear();
    return out;
  };

  // On the desktop beside the window: the wheel would turn the desktops over.
  windows->setPointer(DesktopPoint{20, 20});
  send(*peer, R"({"kind":"scroll","args":{"dy":"-3"}})");
  scheduler->runReady();
  EXPECT_EQ(injected(), (std::vector<std::string>{"pointer_move 300.00,350.00", "scroll"}));
  // Inside, where the user put it: left there.
  windows->setPointer(DesktopPoint{120, 210});
  send(*peer, R"({"kind":"scroll_2d","args":{"dx":"1","dy":"2"}})");
  scheduler->runReady();
  EXPECT_EQ(injected(), (std::vector<std::string>{"scroll_2d"}));
  // The window closed: dropped with its line.
  windows->remove(77);
  ::testing::internal::CaptureStderr();
  send(*peer, R"({"kind":"scroll","args":{"dy":"1"}})");
  scheduler->runReady();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[WebRTC] pointer bounds check failed: Window bounds unavailable for window_id=77\n");
  EXPECT_TRUE(injected().empty());
  // The whole display watched: the wheel goes where the pointer is.
  peer->reconfigureCapture(CaptureTarget::display());
  windows->setPointer(DesktopPoint{20, 20});
  send(*peer, R"({"kind":"scroll","args":{"dy":"1"}})");
  scheduler->runReady();
  EXPECT_EQ(injected(), (std::vector<std::string>{"scroll"}));
  peer->flushForTesting();
}

// The real library ends the process when one of its threads waits for
// another: whatever it delivers (messages, connection and ICE states,
// candidates, channels) must leave the connection alone on its thread and
// hand that work to the peer's executor; the window's bounds are not asked
// for there either.
TEST_F(WebRTCPeerCaptureTest, NothingTheLibraryDeliversCallsTheConnectionOrTheDesktopOnItsThread) {
  class CountingBounds final : public WindowBoundsLookup {
   public:
    std::optional<DesktopRect> bounds(std::uint32_t) override {
      if (FakeRtcConnection::deliveringAsLibrary()) ++askedOnLibraryThread;
      return DesktopRect{100, 200, 400, 300};
    }
    std::atomic<int> askedOnLibraryThread{0};
  };
  auto bounds = std::make_shared<CountingBounds>();
  auto fastPath = std::make_shared<MotionRecorder>();
  auto audit = std::make_shared<HeldAudit>();
  audit->release();
  auto s = services();
  s.windowBounds = bounds;
  s.fastPathInjector = fastPath;
  s.queue = CommandQueue::create(audit, std::make_shared<AIEventHub>(), *scheduler);
  auto peer = WebRTCPeer::create(s, testing::phoneScreen(), PreferredRoute::lan);
  connection = engine->connections.back();
  peer->reconfigureCapture(CaptureTarget::window(77));

  auto control = std::make_shared<FakeRtcDataChannel>("control-v1");
  auto observer = connection->observer();
  observer->onDataChannel(control);
  observer->onLocalCandidate();
  observer->onIceGatheringState(RtcIceGatheringState::complete);
  observer->onConnectionState(RtcPeerState::connecting);
  observer->onConnectionState(RtcPeerState::connected);

  std::vector<std::string> messages = testing::screenDescriptionsAndPresets();
  messages.push_back(R"({"kind":"pointer_move","args":{"x":"5000","y":"-40"}})");
  messages.push_back(R"({"kind":"pointer_click","args":{"x":"5","y":"5"}})");
  messages.push_back(std::string(1, '\x01'));
  ::testing::internal::CaptureStderr();
  for (int round = 0; round < 3; ++round) {
    for (const auto& message : messages) control->receive(message);
  }
  observer->onIceConnectionState(RtcIceConnectionState::disconnected);
  observer->onConnectionState(RtcPeerState::disconnected);
  observer->onConnectionState(RtcPeerState::connected);
  observer->onIceConnectionState(RtcIceConnectionState::failed);
  observer->onConnectionState(RtcPeerState::failed);
  scheduler->advance(WebRTCPeer::statisticsPeriod * 3);
  peer->flushForTesting();
  ASSERT_TRUE(fastPath->waitFor(3));
  ::testing::internal::GetCapturedStderr();

  EXPECT_THAT(connection->callsOnLibraryThread(), ::testing::IsEmpty());
  EXPECT_EQ(bounds->askedOnLibraryThread, 0);
  // The work itself was done: the bitrate follows the last preset, the
  // motion was fitted, a ping answered per round.
  EXPECT_EQ(peer->currentPreset(), QualityPreset::quality);
  EXPECT_EQ(connection->limits().back(), encodingLimits(CaptureTarget::window(77), QualityPreset::quality,
                                                       QualityPreset::quality));
  {
    std::lock_guard lock(fastPath->mutex);
    EXPECT_EQ(fastPath->commands[0].args.at("x"), "499.00");
  }
  EXPECT_EQ(control->sent().size(), 3u);
  peer->close();
  EXPECT_THAT(connection->callsOnLibraryThread(), ::testing::IsEmpty());
}

TEST_F(WebRTCPeerCaptureTest, AFloodingDeviceCannotPileUpWorkBehindABusyPeer) {
  auto audit = std::make_shared<HeldAudit>();
  auto queue = CommandQueue::create(audit, std::make_shared<AIEventHub>(), *scheduler);
  auto s = services();
  s.queue = queue;
  auto peer = WebRTCPeer::create(s, std::nullopt, PreferredRoute::lan);
  const std::string click = R"({"kind":"pointer_click","args":{"x":"10","y":"20"}})";
  send(*peer, click);
  audit->awaitEntered();  // the peer's executor is now busy

  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 5000; ++i) send(*peer, click);
  for (int i = 0; i < 1000; ++i) {
    peer->handleClientMessage(ClientMessage(i % 2 == 0 ? QualityPreset::quality : QualityPreset::lite));
  }
  audit->release();
  peer->flushForTesting();
  std::string log = ::testing::internal::GetCapturedStderr();

  // Commands beyond what the queue could ever hold are dropped, not kept.
  EXPECT_LE(audit->queuedCount(), static_cast<int>(CommandQueue::maxDepth) + 1);
  EXPECT_NE(log.find("[WebRTC] command dropped: "), std::string::npos);
  // Preset changes waiting for the executor collapse into one switch, which
  // reads the newest preset.
  auto calls = capturerCalls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "start"), 1) << calls.size();
  EXPECT_EQ(calls.back(), "start");
  EXPECT_EQ(peer->currentPreset(), QualityPreset::lite);
  EXPECT_EQ(peer->frameRate(), 30);
  peer->close();
}

}  // namespace
}  // namespace qmz
