// Set-up, answer, ICE wait, remote candidates, connection states and
// quality of the peer, over the fake library.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "streaming/PeerTestSupport.hpp"
#include "streaming/QualityPresets.hpp"

namespace qmz {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class WebRTCPeerTest : public testing::FakePeerFixture {};

// Each row gives the client information at creation and the preset, short-edge cap, recorded
// client short edge and frame rate the peer must derive from it; in every row the expected cap is
// no larger than the client's short edge when one is known.
TEST_F(WebRTCPeerTest, InitialClientInformationSetsPresetShortEdgeAndFrameRate) {
  struct Case {
    std::optional<ClientInfo> info;
    QualityPreset preset;
    int maxShortEdge;
    std::optional<std::int64_t> clientShortEdge;
    int fps;
  };
  // Worked rows: no information keeps standard at 1200 and 30 fps; 390x844 asking for quality caps
  // at its own short edge 390 and runs 60 fps; 2000x1000 asking for lite records 1000 but caps at
  // 900; 1500x2000 with no preset falls back to standard and its 1200 cap.
  const Case cases[] = {
      {std::nullopt, QualityPreset::standard, 1200, std::nullopt, 30},
      {ClientInfo{390, 844, 3.0, QualityPreset::quality}, QualityPreset::quality, 390, 390, 60},
      {ClientInfo{2000, 1000, 2.0, QualityPreset::lite}, QualityPreset::lite, 900, 1000, 30},
      {ClientInfo{1500, 2000, 2.0, std::nullopt}, QualityPreset::standard, 1200, 1500, 30},
  };
  // A fresh peer per row, so no preset or cap carries over from the row before.
  for (const auto& c : cases) {
    auto peer = makePeer(c.info);
    EXPECT_EQ(peer->currentPreset(), c.preset);
    EXPECT_EQ(peer->maxShortEdge(), c.maxShortEdge);
    EXPECT_EQ(peer->lastClientShortEdge(), c.clientShortEdge);
    EXPECT_EQ(peer->frameRate(), c.fps);
  }
}

// With no client information the source is sized for the main display under the standard 1200
// short edge seen above, and the last encoding limits are the standard preset's.
TEST_F(WebRTCPeerTest, SetUpAddsTheScreenTrackSizedForTheMainDisplay) {
  auto peer = makePeer();
  EXPECT_EQ(connection->tracks(), std::vector<std::string>{"screen0/stream0"});
  EXPECT_EQ(connection->fakeSource()->lastFormat(), (FakeRtcVideoSource::Format{1846, 1200, 30}));
  ASSERT_FALSE(connection->limits().empty());
  EXPECT_EQ(connection->limits().back(), (RtcVideoEncodingLimits{2'000'000, 6'000'000, 30}));
  EXPECT_TRUE(capturerCalls().empty()) << "capture starts only once connected";
}

// The fake engine returns no connection, so creation must throw before any peer exists.
TEST_F(WebRTCPeerTest, NoConnectionFromTheLibraryFailsTheSetUp) {
  engine->failCreation = true;
  // Catching the exact type lets the code be checked too; another code or no throw fails the test.
  try {
    makePeer();
    FAIL() << "expected an error";
  } catch (const WebRTCPeerError& error) {
    EXPECT_EQ(error.code(), WebRTCPeerError::Code::failedToCreatePeerConnection);
  }
}

// The TURN settings come from the environment and are removed right after the call, before any
// assertion can stop the test, so later tests never see them.
TEST_F(WebRTCPeerTest, TransportConfigurationListsStunThenTurnWithAPoolOfFour) {
  setenv("QMZ_TURN_URL", "turn:relay.example:3478", 1);
  setenv("QMZ_TURN_USER", "u", 1);
  setenv("QMZ_TURN_PASS", "p", 1);
  auto configuration = WebRTCPeer::transportConfiguration();
  unsetenv("QMZ_TURN_URL");
  unsetenv("QMZ_TURN_USER");
  unsetenv("QMZ_TURN_PASS");
  // Three entries are expected, and the one taken from the environment, with its user name, is the
  // last.
  ASSERT_EQ(configuration.iceServers.size(), 3u);
  EXPECT_EQ(configuration.iceServers[0].urls.size(), 1u);
  EXPECT_EQ(configuration.iceServers[2].urls, std::vector<std::string>{"turn:relay.example:3478"});
  EXPECT_EQ(configuration.iceServers[2].username, "u");
  EXPECT_EQ(configuration.candidatePoolSize, 4);
}

// Candidates sent before any remote description are held, then passed to the library in arrival
// order once answer() applies the offer; later ones go straight through.
TEST_F(WebRTCPeerTest, CandidatesBeforeTheOfferAreAddedInOrderAfterIt) {
  auto peer = makePeer();
  // Marking gathering complete lets answer() return without waiting out the ICE timer.
  connection->gatheringComplete = true;
  peer->addCandidate({"candidate:1", 0, std::string("0")});
  peer->addCandidate({"candidate:2", 0, std::nullopt});
  EXPECT_TRUE(connection->addedCandidates().empty());
  peer->answer("offer");
  ASSERT_EQ(connection->addedCandidates().size(), 2u);
  EXPECT_EQ(connection->addedCandidates()[0].candidate, "candidate:1");
  // A missing sdpMid stays missing when it is passed on.
  EXPECT_EQ(connection->addedCandidates()[1].sdpMid, std::nullopt);
  peer->addCandidate({"candidate:3", 0, std::nullopt});
  EXPECT_EQ(connection->addedCandidates().size(), 3u);
}

// 250 early candidates against the bound: the first kept is candidate:50 and the last
// candidate:249, so the list holds the newest 200, which is what maxPendingCandidates must equal
// here.
TEST_F(WebRTCPeerTest, EarlyCandidatesAreBoundedDroppingTheOldest) {
  auto peer = makePeer();
  connection->gatheringComplete = true;
  for (int i = 0; i < 250; ++i) peer->addCandidate({"candidate:" + std::to_string(i), 0, std::nullopt});
  peer->answer("offer");
  auto added = connection->addedCandidates();
  ASSERT_EQ(added.size(), WebRTCPeer::maxPendingCandidates);
  EXPECT_EQ(added.front().candidate, "candidate:50");
  EXPECT_EQ(added.back().candidate, "candidate:249");
}

// Candidates after the offer reach the library, but no more per offer than
// the early ones may be: a device cannot grow its lists without end.
TEST_F(WebRTCPeerTest, LateCandidatesAreBoundedPerOffer) {
  // Early and late candidates share one budget per offer: 50 early plus the first 150 late ones
  // (late:0 to late:149) fill the 200, and the other 850 are dropped.
  auto peer = makePeer();
  connection->gatheringComplete = true;
  for (int i = 0; i < 50; ++i) peer->addCandidate({"early:" + std::to_string(i), 0, std::nullopt});
  peer->answer("offer");
  for (int i = 0; i < 1000; ++i) peer->addCandidate({"late:" + std::to_string(i), 0, std::nullopt});
  auto added = connection->addedCandidates();
  ASSERT_EQ(added.size(), WebRTCPeer::maxPendingCandidates);
  EXPECT_EQ(added.back().candidate, "late:149");
  // A new offer starts a new count.
  peer->answer("offer");
  // Passes although 200 were already added under the earlier offer, because the count restarted
  // with the new answer.
  peer->addCandidate({"again", 0, std::nullopt});
  EXPECT_EQ(connection->addedCandidates().back().candidate, "again");
}

// The answer is the fake's answer with the playout-delay line placed right after a=mid:0, followed
// by the gathered local candidates; the offer itself reaches the library unchanged.
TEST_F(WebRTCPeerTest, AnswerCarriesCandidatesAndTheLowLatencyEdit) {
  auto peer = makePeer();
  connection->gatheringComplete = true;
  connection->localCandidates = "a=candidate:1 1 udp 1 127.0.0.1 5000 typ host\r\n";
  std::string answer = peer->answer("offer");
  EXPECT_EQ(answer, "v=0\r\na=mid:0\r\na=playout-delay:0 1\r\na=candidate:1 1 udp 1 127.0.0.1 5000 typ host\r\n");
  EXPECT_EQ(connection->remoteOffers(), std::vector<std::string>{"offer"});
  // Sender parameters do not survive negotiation: applied again after it.
  EXPECT_GE(connection->limits().size(), 2u);

  // An answer without a=mid:0 gives the edit no anchor, so it is logged and skipped while the
  // candidates are still appended.
  connection->answerSDP = "v=0\r\na=mid:1\r\n";
  ::testing::internal::CaptureStderr();
  std::string unchanged = peer->answerForRenegotiatedOffer("offer 2");
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(unchanged, "v=0\r\na=mid:1\r\na=candidate:1 1 udp 1 127.0.0.1 5000 typ host\r\n");
  EXPECT_THAT(log, HasSubstr("[WebRTC] SDP munging: a=mid:0 が見つからないため低遅延パラメータを挿入できませんでした\n"));
}

TEST_F(WebRTCPeerTest, TheOfferCarriesAVideoBandwidthCapFromTheStart) {
  // The encoder is made with the local description, before the sender's
  // range reaches it; without a cap in the offer the library logs an error
  // for every offer. The cap is the highest of any preset, so the range
  // still decides.
  auto peer = makePeer();
  connection->gatheringComplete = true;
  // The offer has a video section, so a b=AS line goes in after its c= line and before a=mid.
  peer->answer("v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n");
  EXPECT_EQ(connection->remoteOffers(),
            std::vector<std::string>{"v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\nb=AS:14000\r\n"
                                     "a=mid:0\r\n"});
  // Highest maxBitrateBps over every preset, used as both preset arguments, for both a display and
  // a window target.
  int highest = 0;
  for (auto preset : {QualityPreset::lite, QualityPreset::standard, QualityPreset::quality}) {
    for (auto target : {CaptureTarget::display(), CaptureTarget::window(1)}) {
      highest = std::max(highest, encodingLimits(target, preset, preset).maxBitrateBps);
    }
  }
  EXPECT_EQ(WebRTCPeer::maxVideoBitrateKbps * 1000, highest);
}

// Each row states the furthest connection state reached; only a connected peer escapes the
// time-out.
TEST_F(WebRTCPeerTest, APeerThatNeverConnectsIsClosedOnceWithOneLine) {
  struct Case {
    const char* name;
    std::optional<RtcPeerState> reached;  // the furthest state the connection got to
    bool closed;
  };
  const Case cases[] = {
      {"no candidates at all", std::nullopt, true},
      {"checks answered, no handshake", RtcPeerState::connecting, true},
      {"connected in time", RtcPeerState::connected, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = makePeer();
    connection->gatheringComplete = true;
    peer->answer("offer");
    if (c.reached) connection->observer()->onConnectionState(*c.reached);
    ::testing::internal::CaptureStderr();
    // One second short of the time-out nothing is closed yet.
    scheduler->advance(WebRTCPeer::connectTimeout - 1s);
    peer->flushForTesting();
    EXPECT_EQ(connection->closeCount(), 0);
    scheduler->advance(1s);
    peer->flushForTesting();
    // A second full time-out checks that the timer does not fire or log again.
    scheduler->advance(WebRTCPeer::connectTimeout);
    peer->flushForTesting();
    std::string log = ::testing::internal::GetCapturedStderr();
    const std::string line = "[WebRTC] 接続タイムアウト (30.0秒) - 接続されないため close 実行\n";
    if (c.closed) {
      EXPECT_EQ(connection->closeCount(), 1);
      // find equal to rfind means the line occurs at most once; the next check makes it at least
      // once.
      EXPECT_EQ(log.find(line), log.rfind(line));
      EXPECT_NE(log.find(line), std::string::npos) << log;
      auto calls = capturerCalls();
      ASSERT_FALSE(calls.empty());
      // The closing stops capture, so the last capturer call is a stop.
      EXPECT_EQ(calls.back(), "stop");
    } else {
      EXPECT_EQ(connection->closeCount(), 0);
      EXPECT_EQ(log.find("接続タイムアウト"), std::string::npos);
    }
    peer->close();
  }
}

// A refused remote offer surfaces as the library's RtcError, not as a peer error.
TEST_F(WebRTCPeerTest, RefusedOfferIsThrown) {
  auto peer = makePeer();
  connection->failRemoteOffer = true;
  EXPECT_THROW(peer->answer("offer"), RtcError);
}

// Gathering is never complete here, so the wait runs to each route's time-out: 400 ms for lan,
// 1200 ms for tailscale, 2000 ms for automatic.
TEST_F(WebRTCPeerTest, IceWaitEndsAtTheRouteTimeoutWithItsLine) {
  struct Case {
    PreferredRoute route;
    std::chrono::milliseconds timeout;
    std::string line;
  };
  const Case cases[] = {
      {PreferredRoute::lan, 400ms, "[WebRTC] ICE gathering 継続中 (0.4秒) - LAN 経路のため candidate trickle で続行\n"},
      {PreferredRoute::tailscale, 1200ms, "[WebRTC] ICE gathering 継続中 (1.2秒) - Tailnet 経路 (DERP fallback あり)\n"},
      {PreferredRoute::automatic, 2000ms,
       "[WebRTC] ICE gathering タイムアウト (2.0秒) - リモート経路では接続が不安定になる可能性あり\n"},
  };
  for (const auto& c : cases) {
    auto peer = makePeer(std::nullopt, c.route);
    ::testing::internal::CaptureStderr();
    std::string answer;
    // Two timers: the peer's connect time-out and the ICE wait.
    auto moved = runAdvancing([&] { answer = peer->answer("offer"); }, 2);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(moved, c.timeout);
    EXPECT_THAT(log, HasSubstr(c.line));
    // No candidate was gathered, so none is appended.
    EXPECT_EQ(answer.find("a=candidate"), std::string::npos);
  }
}

// The first candidate allows 80 ms more; it is already 30 ms old when the wait starts, so the wait
// ends after 80 - 30 = 50 ms and logs no gathering line.
TEST_F(WebRTCPeerTest, IceWaitEnds80MillisecondsAfterTheFirstCandidate) {
  auto peer = makePeer(std::nullopt, PreferredRoute::automatic);
  // Runs inside answer() once the local answer is set, before the wait.
  connection->onSetLocalAnswer = [this] {
    connection->observer()->onLocalCandidate();
    clock.advance(30ms);  // the candidate is 30 ms old when the wait begins
  };
  ::testing::internal::CaptureStderr();
  // Three timers: the connect time-out, the early exit of the candidate and
  // the rest of the wait.
  auto moved = runAdvancing([&] { peer->answer("offer"); }, 3);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(moved, 50ms);
  EXPECT_EQ(log.find("ICE gathering"), std::string::npos);
}

// The wait must be measured on the scheduler's time: a deadline taken from a wall clock stepped
// back an hour would hold it an extra hour.
TEST_F(WebRTCPeerTest, AWallClockSteppedBackDoesNotLengthenTheIceWait) {
  auto peer = makePeer(std::nullopt, PreferredRoute::automatic);
  std::atomic<bool> steppedBack{false};
  connection->onSetLocalAnswer = [this, &steppedBack] {
    connection->observer()->onLocalCandidate();
    scheduler->advance(WebRTCPeer::iceEarlyExit);  // its own early exit fires before anyone waits
    clock.advance(-1h);                          // the wall clock is set back an hour
    steppedBack = true;
  };
  // answer() blocks, so it runs on a worker while this thread drives the scheduler.
  auto done = std::async(std::launch::async, [&] { return peer->answer("offer"); });
  // Only the wait's own timer counts, beside the connect time-out: the
  // candidate's timer is pending for a moment inside the answer too.
  while (!steppedBack || scheduler->pendingCount() < 2) std::this_thread::yield();
  // Exactly the early-exit span must be enough to end the wait.
  scheduler->advance(WebRTCPeer::iceEarlyExit);
  bool finished = done.wait_for(5s) == std::future_status::ready;
  // Frees a stuck worker so done.get() returns and the failure is reported instead of a hang.
  if (!finished) scheduler->advance(2h);  // let the worker go before failing
  EXPECT_TRUE(finished) << "the wait outlived 80 ms by the size of the step";
  done.get();
}

// A gathering-complete report must end the wait with no scheduler time passing, and the ICE timer
// firing later must log nothing.
TEST_F(WebRTCPeerTest, GatheringCompleteEndsTheWaitAndLaterEventsHaveNoEffect) {
  auto peer = makePeer(std::nullopt, PreferredRoute::automatic);
  connection->onSetLocalAnswer = [this] {
    // Detached because the hook returns before answer() begins waiting; the thread reports
    // completion once both timers are pending.
    std::thread([this] {
      // Two timers once the answer waits: the connect time-out and the ICE wait.
  while (scheduler->pendingCount() < 2) std::this_thread::yield();
      connection->observer()->onIceGatheringState(RtcIceGatheringState::complete);
    }).detach();
  };
  auto done = std::async(std::launch::async, [&] { return peer->answer("offer"); });
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
  done.get();
  ::testing::internal::CaptureStderr();
  // Three seconds passes the automatic route's 2 s wait.
  scheduler->advance(3s);  // the time-out finds no waiter
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// A renegotiated offer keeps the open data channels; a fresh answer closes them and drops their
// handlers. Only known labels get a handler.
TEST_F(WebRTCPeerTest, FreshAnswerClosesTheChannelsRenegotiationKeepsThem) {
  auto peer = makePeer();
  connection->gatheringComplete = true;
  peer->answer("offer");
  auto control = std::make_shared<FakeRtcDataChannel>("control-v1");
  auto other = std::make_shared<FakeRtcDataChannel>("chat");
  connection->observer()->onDataChannel(control);
  connection->observer()->onDataChannel(other);
  EXPECT_TRUE(control->hasHandler());
  EXPECT_FALSE(other->hasHandler()) << "other labels are never read";

  peer->answerForRenegotiatedOffer("offer 2");
  EXPECT_FALSE(control->closed());
  // A binary 0x01 ping is answered on the same channel with a binary 0x02.
  control->receive(std::string(1, '\x01'), true);
  EXPECT_EQ(control->sent(), (std::vector<std::pair<std::string, bool>>{{std::string(1, '\x02'), true}}));

  peer->answer("offer 3");
  EXPECT_TRUE(control->closed());
  EXPECT_FALSE(control->hasHandler());
}

// The recorded states show that connecting reports nothing; connected, recovery and the closing
// are each reported.
TEST_F(WebRTCPeerTest, ConnectionStatesReportStartCaptureAndRecover) {
  auto peer = makePeer();
  std::vector<HostTransportState> states;
  std::mutex mutex;
  peer->setOnConnectionStateChange([&](HostTransportState s) {
    std::lock_guard lock(mutex);
    states.push_back(s);
  });
  auto observer = connection->observer();
  observer->onConnectionState(RtcPeerState::connecting);
  observer->onConnectionState(RtcPeerState::connected);
  peer->flushForTesting();
  EXPECT_EQ(capturerCalls(), std::vector<std::string>{"start"});

  ::testing::internal::CaptureStderr();
  observer->onConnectionState(RtcPeerState::disconnected);
  // Five seconds into the 20 s grace the connection comes back, and 30 more seconds show the grace
  // timer was cancelled.
  scheduler->advance(5s);
  observer->onConnectionState(RtcPeerState::connected);
  scheduler->advance(30s);
  peer->flushForTesting();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("[WebRTC] PeerConnection disconnected - 20.0秒間回復を待機\n"));
  EXPECT_EQ(log.find("タイムアウト"), std::string::npos);
  EXPECT_EQ(connection->closeCount(), 0);

  ::testing::internal::CaptureStderr();
  observer->onIceConnectionState(RtcIceConnectionState::failed);
  observer->onConnectionState(RtcPeerState::failed);
  scheduler->advance(19s);
  // The second failed report restarts the grace: the close comes at 19 + 20 = 39 s, so nothing at
  // 38 s and one close at 39 s.
  observer->onConnectionState(RtcPeerState::failed);  // restarts the 20 seconds
  scheduler->advance(19s);
  peer->flushForTesting();
  EXPECT_EQ(connection->closeCount(), 0);
  scheduler->advance(1s);
  peer->flushForTesting();
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("[WebRTC] ICE connection failed - PeerConnection state による回復待機へ移行\n"));
  EXPECT_THAT(log, HasSubstr("[WebRTC] PeerConnection failed - 20.0秒間再オファーを待機\n"));
  EXPECT_THAT(log, HasSubstr("[WebRTC] disconnected タイムアウト - close 実行\n"));
  EXPECT_EQ(connection->closeCount(), 1);
  EXPECT_EQ(capturerCalls().back(), "stop");

  using S = HostTransportState;
  std::lock_guard lock(mutex);
  EXPECT_EQ(states, (std::vector<S>{S::connected, S::recovering, S::connected, S::recovering, S::recovering,
                                    S::idle, S::idle}));
}

// Three reports are queued; a running statistics loop would consume them, so finding all three
// proves none was started after the close.
TEST_F(WebRTCPeerTest, AConnectedReportThatMeetsTheCloseStartsNoStatisticsLoop) {
  // The library may deliver "connected" while close() is stopping the
  // capture: a closed peer must not sample statistics every 2 s from then on.
  auto peer = makePeer();
  peer->close();
  for (int i = 0; i < 3; ++i) connection->reports.push_back({});
  connection->observer()->onConnectionState(RtcPeerState::connected);
  for (int i = 0; i < 3; ++i) {
    scheduler->advance(WebRTCPeer::statisticsPeriod);
    peer->flushForTesting();
  }
  EXPECT_EQ(connection->reports.size(), 3u);
}

// Round trips of 0.3 s over four samples degrade standard to the lite bitrate override with lite's
// limits; ten samples at 0.01 s lift it and restore standard's limits.
TEST_F(WebRTCPeerTest, ThreeBadSamplesLowerTheBitrateTenGoodOnesLiftIt) {
  auto peer = makePeer();
  auto report = [](std::uint64_t sent, double rtt) {
    return std::vector<RtcStatistic>{
        {"outbound-rtp", {{"kind", std::string("video")}, {"packetsSent", sent}}},
        {"remote-inbound-rtp", {{"kind", std::string("video")}, {"packetsLost", std::int64_t{0}}, {"roundTripTime", rtt}}},
    };
  };
  std::uint64_t sent = 100;
  // Four reports for four samples, each with 100 more packets sent than the one before.
  connection->reports.push_back(report(sent, 0.3));
  for (int i = 0; i < 3; ++i) connection->reports.push_back(report(sent += 100, 0.3));
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 4; ++i) peer->collectAdaptiveSample();
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("[Adaptive] degraded: standard → bitrate override=lite\n"));
  EXPECT_EQ(peer->activeOverride(), QualityPreset::lite);
  EXPECT_EQ(connection->limits().back(), (RtcVideoEncodingLimits{1'200'000, 3'500'000, 30}));

  for (int i = 0; i < 10; ++i) connection->reports.push_back(report(sent += 100, 0.01));
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 10; ++i) peer->collectAdaptiveSample();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[Adaptive] recovered: override 解除\n");
  EXPECT_EQ(peer->activeOverride(), std::nullopt);
  EXPECT_EQ(connection->limits().back(), (RtcVideoEncodingLimits{2'000'000, 6'000'000, 30}));
}

// A lite peer cannot go lower: seven bad samples give exactly two lines and never set an override.
TEST_F(WebRTCPeerTest, LitePresetCannotBeLoweredAndSaysSoEveryThreeBadSamples) {
  auto peer = makePeer(ClientInfo{1000, 2000, 2.0, QualityPreset::lite});
  std::uint64_t sent = 100;
  for (int i = 0; i < 7; ++i) {
    connection->reports.push_back({{"outbound-rtp", {{"kind", std::string("video")}, {"packetsSent", sent += 100}}},
                                   {"remote-inbound-rtp", {{"kind", std::string("video")}, {"roundTripTime", 0.5}}}});
  }
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 7; ++i) peer->collectAdaptiveSample();
  std::string log = ::testing::internal::GetCapturedStderr();
  std::string line = "[Adaptive] 下限プリセット (lite) のためこれ以上下げられません\n";
  EXPECT_EQ(log, line + line);
  EXPECT_EQ(peer->activeOverride(), std::nullopt);
}

// Client information equal to the current one does not reconfigure capture, yet it clears the
// override and restores standard's limits.
TEST_F(WebRTCPeerTest, ClientInformationThatChangesNothingStillLiftsTheOverrideBitrate) {
  auto peer = makePeer(ClientInfo{1000, 2000, 2.0, QualityPreset::standard});
  std::uint64_t sent = 100;
  for (int i = 0; i < 4; ++i) {
    connection->reports.push_back({{"outbound-rtp", {{"kind", std::string("video")}, {"packetsSent", sent += 100}}},
                                   {"remote-inbound-rtp", {{"kind", std::string("video")}, {"roundTripTime", 0.5}}}});
  }
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 4; ++i) peer->collectAdaptiveSample();
  // Four bad samples put the lite override in place first, as in the test above.
  ASSERT_EQ(peer->activeOverride(), QualityPreset::lite);

  peer->handleClientMessage(ClientMessage(ClientInfo{1000, 2000, 2.0, QualityPreset::standard}));
  peer->flushForTesting();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("[WebRTC] clientInfo 受信: 1000x2000 scale=2.0 shortEdge=1000 preset=standard → "
                             "maxShortEdge=1000\n"));
  EXPECT_EQ(log.find("再設定"), std::string::npos);
  EXPECT_EQ(peer->activeOverride(), std::nullopt);
  EXPECT_EQ(connection->limits().back(), (RtcVideoEncodingLimits{2'000'000, 6'000'000, 30}));
}

}  // namespace
}  // namespace qmz
