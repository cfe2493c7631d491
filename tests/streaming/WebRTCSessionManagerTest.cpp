// The session manager over the fake library: one offer at a time, one peer,
// early candidates, the window target across a new offer, transport states,
// and the peer's end with the session it was offered under.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/WindowAwareExecutor.hpp"
#include "streaming/PeerTestSupport.hpp"
#include "streaming/WebRTCSessionManager.hpp"

namespace qmz {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using S = HostTransportState;

// Each test gets a manager over the fake services whose transport states are recorded under a
// mutex.
class WebRTCSessionManagerTest : public testing::FakePeerFixture {
 protected:
  void SetUp() override {
    manager = std::make_unique<WebRTCSessionManager>(services());
    manager->setTransportStateHandler([this](HostTransportState state) {
      std::lock_guard lock(statesMutex);
      states.push_back(state);
    });
  }

  // Flushing first makes states still queued on the manager's state thread part of the record.
  std::vector<HostTransportState> reportedStates() {
    manager->flushTransportStates();
    std::lock_guard lock(statesMutex);
    return states;
  }

  // An offer request of type offer with no candidates attached.
  WebRTCOfferRequest offer(std::string sdp = "offer") { return WebRTCOfferRequest{std::move(sdp), "offer", {}}; }
  /// The session every offer is made under, unless a test says otherwise.
  HostSession session{Uuid::random(), clock.now() + 1h};

  /// Answers at once: gathering is complete on every new connection.
  void completeGathering() {
    // Runs for each new fake connection, so no answer waits out an ICE timer.
    engine->onCreate = [](FakeRtcConnection& c) { c.gatheringComplete = true; };
  }

  // The handler's record outlives the manager, whose state thread may still
  // be delivering when a test ends.
  std::mutex statesMutex;
  std::vector<HostTransportState> states;
  // Declared after the record, so it is destroyed first and its state thread cannot write into a
  // destroyed vector.
  std::unique_ptr<WebRTCSessionManager> manager;
};

// With no peer, switching the capture is refused as offerInProgress, while renegotiating is
// refused as peerNotEstablished.
TEST_F(WebRTCSessionManagerTest, WithoutAPeerTheMainDisplayIsCapturedAndNothingCanBeSwitched) {
  EXPECT_EQ(manager->currentCaptureTarget(), CaptureTarget::display());
  EXPECT_EQ(manager->previousCaptureTarget(), std::nullopt);
  try {
    manager->setCaptureTarget(CaptureTarget::window(4));
    FAIL();
  } catch (const RtcSessionManagerError& error) {
    EXPECT_EQ(error.code(), RtcSessionManagerError::Code::offerInProgress);
  }
  try {
    manager->renegotiate("offer");
    FAIL();
  } catch (const RtcSessionManagerError& error) {
    EXPECT_EQ(error.code(), RtcSessionManagerError::Code::peerNotEstablished);
  }
}

// While one offer is waiting for ICE on a worker, a second offer and a renegotiation are both
// refused, and the first still finishes with one connection and one negotiating state.
TEST_F(WebRTCSessionManagerTest, ASecondOfferOrARenegotiationDuringAnOfferIsRefused) {
  // The first answer waits for its ICE time (lan, 0.4 s on the manual clock).
  auto first = std::async(std::launch::async, [&] { return manager->applyOffer(offer(), PreferredRoute::lan, session); });
  // Two timers once the answer waits: the connect time-out and the ICE wait.
  while (scheduler->pendingCount() < 2) std::this_thread::yield();
  for (auto attempt : {0, 1}) {
    try {
      if (attempt == 0) manager->applyOffer(offer("second"), PreferredRoute::lan, session);
      else manager->renegotiate("again");
      FAIL() << "expected offerInProgress";
    } catch (const RtcSessionManagerError& error) {
      EXPECT_EQ(error.code(), RtcSessionManagerError::Code::offerInProgress);
    }
  }
  ::testing::internal::CaptureStderr();
  // The lan route's 0.4 s wait, after which the first answer returns.
  scheduler->advance(400ms);
  auto response = first.get();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(response.type, "answer");
  EXPECT_EQ(engine->connections.size(), 1u);
  EXPECT_EQ(reportedStates(), std::vector<S>{S::negotiating});
}

// Candidates sent before any peer exists are kept by the manager and reach the first peer in order
// once its offer is applied.
TEST_F(WebRTCSessionManagerTest, EarlyCandidatesReachTheFirstPeerAfterItsRemoteDescription) {
  completeGathering();
  manager->addCandidate({"candidate:a", 0, std::nullopt});
  manager->addCandidate({"candidate:b", 0, std::string("0")});
  manager->applyOffer(offer(), PreferredRoute::lan, session);
  auto added = engine->connections.back()->addedCandidates();
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0].candidate, "candidate:a");
  EXPECT_EQ(added[1].candidate, "candidate:b");
  manager->addCandidate({"candidate:c", 0, std::nullopt});
  EXPECT_EQ(engine->connections.back()->addedCandidates().size(), 3u);
}

// 300 candidates without a peer: the first kept is candidate:100, so the manager also keeps the
// newest 200.
TEST_F(WebRTCSessionManagerTest, CandidatesWithoutAPeerAreBounded) {
  completeGathering();
  for (int i = 0; i < 300; ++i) manager->addCandidate({"candidate:" + std::to_string(i), 0, std::nullopt});
  manager->applyOffer(offer(), PreferredRoute::lan, session);
  auto added = engine->connections.back()->addedCandidates();
  ASSERT_EQ(added.size(), WebRTCSessionManager::maxPendingCandidates);
  EXPECT_EQ(added.front().candidate, "candidate:100");
}

// Switching reports the window's 800x600 size; a new offer closes the first connection, brings
// window 77 back, records it as the previous target and starts capture again.
TEST_F(WebRTCSessionManagerTest, ANewOfferReplacesThePeerAndRestoresItsWindow) {
  completeGathering();
  windows->set(77, DesktopRect{10, 10, 800, 600});
  manager->applyOffer(offer(), PreferredRoute::lan, session);
  auto first = manager->currentPeer();
  EXPECT_EQ(manager->setCaptureTarget(CaptureTarget::window(77)), (std::pair<std::int64_t, std::int64_t>{800, 600}));
  EXPECT_EQ(manager->previousCaptureTarget(), std::nullopt);

  manager->applyOffer(offer("second"), PreferredRoute::lan, session);
  EXPECT_NE(manager->currentPeer(), first);
  EXPECT_EQ(engine->connections.front()->closeCount(), 1);
  EXPECT_EQ(manager->currentCaptureTarget(), CaptureTarget::window(77));
  EXPECT_EQ(manager->previousCaptureTarget(), CaptureTarget::window(77));
  EXPECT_EQ(capturerCalls().back(), "start");
  // The replaced peer's closing reported nothing.
  EXPECT_EQ(reportedStates(), (std::vector<S>{S::negotiating, S::negotiating}));
}

// One device streams a window and reconnects (the window comes back); then
// another device's session starts, before or after the first one's end has
// reached the manager: the window is not the new device's stream.
TEST_F(WebRTCSessionManagerTest, ARememberedWindowIsRestoredOnlyUnderItsOwnSession) {
  completeGathering();
  windows->set(77, DesktopRect{10, 10, 484, 316});
  // Runs with the first session's end arriving before and after the next device's offer; either
  // way the window must not follow.
  for (const bool endedFirst : {true, false}) {
    SCOPED_TRACE(endedFirst ? "the first session's end came first" : "the next offer came first");
    const HostSession first{Uuid::random(), clock.now() + 1h};
    manager->applyOffer(offer(), PreferredRoute::lan, first);
    manager->setCaptureTarget(CaptureTarget::window(77));
    manager->applyOffer(offer("reconnect"), PreferredRoute::lan, first);
    ASSERT_EQ(manager->currentCaptureTarget(), CaptureTarget::window(77));
    ASSERT_EQ(manager->previousCaptureTarget(), CaptureTarget::window(77));

    if (endedFirst) {
      // Ending the session forgets the remembered window at once.
      manager->endSession(first.id);
      EXPECT_EQ(manager->previousCaptureTarget(), std::nullopt);
    }
    const std::size_t callsBefore = capturerCalls().size();
    // A different session id, so nothing of the first session's capture may be restored.
    manager->applyOffer(offer("next device"), PreferredRoute::lan, HostSession{Uuid::random(), clock.now() + 1h});
    EXPECT_EQ(manager->currentCaptureTarget(), CaptureTarget::display());
    EXPECT_EQ(manager->previousCaptureTarget(), std::nullopt);
    const auto calls = capturerCalls();
    // Only capturer calls made for the next device are checked.
    for (std::size_t i = callsBefore; i < calls.size(); ++i) {
      EXPECT_THAT(calls[i], ::testing::Not(HasSubstr("window"))) << "the next device's capture was switched";
    }
    // Ends the stream so the next pass starts without a peer.
    manager->endStream();
  }
}

// The remembered window is gone by the next offer, so the restore fails, is logged with
// windowNotFound, and capture stays on the display with no previous target.
TEST_F(WebRTCSessionManagerTest, AWindowClosedBetweenOffersFallsBackToTheDisplay) {
  completeGathering();
  windows->set(77, DesktopRect{10, 10, 800, 600});
  manager->applyOffer(offer(), PreferredRoute::lan, session);
  manager->setCaptureTarget(CaptureTarget::window(77));
  windows->remove(77);

  ::testing::internal::CaptureStderr();
  manager->applyOffer(offer("second"), PreferredRoute::lan, session);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("[RtcSession] キャプチャ対象復元失敗 (display にフォールバック): windowNotFound\n"));
  EXPECT_EQ(manager->currentCaptureTarget(), CaptureTarget::display());
  EXPECT_EQ(manager->previousCaptureTarget(), std::nullopt);
}

// A refused offer reports negotiating then idle and keeps the failed peer so a renegotiation can
// retry; a peer that cannot be created leaves none.
TEST_F(WebRTCSessionManagerTest, AFailedAnswerReportsIdleAndKeepsTheFailedPeer) {
  engine->onCreate = [](FakeRtcConnection& c) {
    c.gatheringComplete = true;
    c.failRemoteOffer = true;
  };
  EXPECT_THROW(manager->applyOffer(offer(), PreferredRoute::lan, session), RtcError);
  EXPECT_EQ(reportedStates(), (std::vector<S>{S::negotiating, S::idle}));
  ASSERT_NE(manager->currentPeer(), nullptr);
  engine->connections.back()->failRemoteOffer = false;
  EXPECT_EQ(manager->renegotiate("again").type, "answer");
  EXPECT_EQ(engine->connections.back()->remoteOffers(), std::vector<std::string>{"again"});

  engine->failCreation = true;
  EXPECT_THROW(manager->applyOffer(offer(), PreferredRoute::lan, session), WebRTCPeerError);
  EXPECT_EQ(manager->currentPeer(), nullptr);
}

// Forty alternating reports must be delivered in order, and the grace after the last disconnect
// closes the connection once.
TEST_F(WebRTCSessionManagerTest, ALostConnectionClosesThePeerAfterTheGraceAndStatesKeepTheirOrder) {
  completeGathering();
  manager->applyOffer(offer(), PreferredRoute::lan, session);
  auto observer = engine->connections.back()->observer();
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 20; ++i) {
    observer->onConnectionState(RtcPeerState::connected);
    observer->onConnectionState(RtcPeerState::disconnected);
  }
  scheduler->advance(20s);
  manager->currentPeer()->flushForTesting();
  ::testing::internal::GetCapturedStderr();
  auto reported = reportedStates();
  // One negotiating, 20 pairs of connected and recovering, then two more states ending in idle: 1
  // + 40 + 2 = 43.
  ASSERT_EQ(reported.size(), 1u + 40u + 2u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(reported[1 + 2 * i], S::connected);
    EXPECT_EQ(reported[2 + 2 * i], S::recovering);
  }
  EXPECT_EQ(reported.back(), S::idle);
  EXPECT_EQ(engine->connections.back()->closeCount(), 1);
  EXPECT_NE(manager->currentPeer(), nullptr) << "a closed peer stays until the next offer";
}

// Ending an unrelated session changes nothing; ending the peer's own session closes it, stops
// capture, closes its channels and reports idle.
TEST_F(WebRTCSessionManagerTest, TheEndOfItsSessionClosesThePeerAndTheEndOfAnotherDoesNot) {
  completeGathering();
  manager->applyOffer(offer(), PreferredRoute::lan, session);
  auto peer = manager->currentPeer();  // keeps the fake connection alive for the checks
  auto* connection = engine->connections.back();
  auto pointer = std::make_shared<FakeRtcDataChannel>("pointer-v1");
  connection->observer()->onDataChannel(pointer);
  connection->observer()->onConnectionState(RtcPeerState::connected);
  peer->flushForTesting();
  ASSERT_EQ(capturerCalls().back(), "start");
  ASSERT_EQ(reportedStates(), (std::vector<S>{S::negotiating, S::connected}));

  // A random id matches no session, so the peer stays.
  manager->endSession(Uuid::random());
  EXPECT_EQ(manager->currentPeer(), peer);
  EXPECT_EQ(connection->closeCount(), 0);

  ::testing::internal::CaptureStderr();
  manager->endSession(session.id);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[RtcSession] session ended: closing its stream\n");
  EXPECT_EQ(manager->currentPeer(), nullptr);
  EXPECT_EQ(connection->closeCount(), 1);
  EXPECT_EQ(capturerCalls().back(), "stop");
  EXPECT_TRUE(pointer->closed());
  EXPECT_EQ(reportedStates(), (std::vector<S>{S::negotiating, S::connected, S::idle}));
  // A late state of the ended peer is not shown.
  connection->observer()->onConnectionState(RtcPeerState::connected);
  // The ended peer's late connected report is not passed on.
  EXPECT_EQ(reportedStates().back(), S::idle);

  // The next session streams as before.
  manager->applyOffer(offer("again"), PreferredRoute::lan, HostSession{Uuid::random(), clock.now() + 1h});
  EXPECT_NE(manager->currentPeer(), nullptr);
  EXPECT_EQ(reportedStates().back(), S::negotiating);
}

// After a connect time-out closes the peer, nothing the device or a timer can still ask for may
// call into the closed connection.
TEST_F(WebRTCSessionManagerTest, APeerClosedByItsConnectTimeOutIsNeverCalledAgain) {
  completeGathering();
  windows->set(77, DesktopRect{10, 10, 800, 600});
  manager->applyOffer(offer(), PreferredRoute::lan, session);
  auto peer = manager->currentPeer();
  auto* connection = engine->connections.back();
  manager->setCaptureTarget(CaptureTarget::window(77));

  // The device never connects.
  ::testing::internal::CaptureStderr();
  // The device never connects within the time-out.
  scheduler->advance(WebRTCPeer::connectTimeout);
  peer->flushForTesting();
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("[WebRTC] 接続タイムアウト (30.0秒) - 接続されないため close 実行\n"));
  ASSERT_EQ(connection->closeCount(), 1);
  EXPECT_EQ(reportedStates().back(), S::idle);
  EXPECT_EQ(capturerCalls().back(), "stop");

  // Then everything the device or a timer can still ask for: the routes
  // answer as without a stream, and the peer leaves its connection alone.
  for (const auto& target : {CaptureTarget::window(77), CaptureTarget::display()}) {
    try {
      manager->setCaptureTarget(target);
      ADD_FAILURE() << "a closed peer switched its capture";
    } catch (const RtcSessionManagerError& error) {
      EXPECT_EQ(error.code(), RtcSessionManagerError::Code::offerInProgress);
    }
  }
  try {
    manager->renegotiate("again");
    ADD_FAILURE() << "a closed peer renegotiated";
  } catch (const RtcSessionManagerError& error) {
    EXPECT_EQ(error.code(), RtcSessionManagerError::Code::peerNotEstablished);
  }
  // The closed peer itself refuses to reconfigure its capture.
  EXPECT_THROW(peer->reconfigureCapture(CaptureTarget::display()), WebRTCPeerError);
  manager->addCandidate({"candidate:late", 0, std::nullopt});
  // Messages already past the session gate when the peer closed.
  ::testing::internal::CaptureStderr();
  peer->handleClientMessage(ClientMessage(QualityPreset::lite));
  peer->handleClientMessage(ClientMessage(ClientInfo{390, 844, 3.0, std::nullopt}));
  peer->handleClientMessage(ClientMessage(ClientInfo{390, 844, 3.0, std::nullopt}));
  peer->flushForTesting();
  ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(peer->statistics(), IsEmpty());
  peer->collectAdaptiveSample();
  peer->startAdaptiveStatsLoop();
  scheduler->advance(WebRTCPeer::statisticsPeriod * 3);
  peer->flushForTesting();

  // The fake records any call on the connection after it closed; the list must stay empty.
  EXPECT_THAT(connection->callsAfterClose(), IsEmpty());
  EXPECT_EQ(manager->currentPeer(), peer) << "a closed peer stays until the next offer";
  EXPECT_EQ(connection->closeCount(), 1);

  // The next offer streams and switches as usual.
  manager->applyOffer(offer("again"), PreferredRoute::lan, session);
  // The window switch works again under the new peer, with its 800x600 size.
  EXPECT_EQ(manager->setCaptureTarget(CaptureTarget::window(77)), (std::pair<std::int64_t, std::int64_t>{800, 600}));
}

// A peer that closed itself (never connected, or lost for longer than the
// grace) streams nothing: commands and snapshots act on the whole display
// again, and only a new offer of the same session brings its window back.
TEST_F(WebRTCSessionManagerTest, AClosedPeersWindowHoldsNoCommandsUntilItsSessionOffersAgain) {
  // Runs once with a peer closed by its connect time-out and once with one lost after connecting;
  // both must release the window.
  completeGathering();
  windows->set(77, DesktopRect{300, 220, 800, 600});
  // The commands' executor as the host builds it: clamped into the window
  // the stream reports.
  auto injected = std::make_shared<testing::MotionRecorder>();
  // Built as the host builds it: pointer motion is clamped into whatever window the stream
  // currently targets.
  WindowAwareExecutor commands(injected, nullptr, [this] { return manager->currentCaptureTarget(); },
                               [this](std::uint32_t id) { return windows->bounds(id); });
  // Sends one pointer move and returns the x and y the executor injected, as two-decimal strings.
  auto moveTo = [&](double x, double y) {
    commands.execute(ControlCommand::make(Uuid::random(), CommandSource::human, 100,
                                          CommandPayload::PointerMove{x, y}, false, clock.now()),
                     {});
    std::lock_guard lock(injected->mutex);
    return std::make_pair(injected->commands.back().args.at("x"), injected->commands.back().args.at("y"));
  };

  for (const bool everConnected : {false, true}) {
    SCOPED_TRACE(everConnected ? "lost after the grace" : "connect time-out");
    manager->applyOffer(offer(), PreferredRoute::lan, session);
    auto peer = manager->currentPeer();
    manager->setCaptureTarget(CaptureTarget::window(77));
    // The point 5,5 lies outside the window at 300,220, so it is clamped to the window's corner.
    EXPECT_EQ(moveTo(5, 5), std::make_pair(std::string("300.00"), std::string("220.00")));

    ::testing::internal::CaptureStderr();
    if (everConnected) {
      auto observer = engine->connections.back()->observer();
      observer->onConnectionState(RtcPeerState::connected);
      observer->onConnectionState(RtcPeerState::failed);
      // After a failed report the grace runs out and the peer closes itself.
      scheduler->advance(WebRTCPeer::recoveryGrace);
    } else {
      scheduler->advance(WebRTCPeer::connectTimeout);
    }
    peer->flushForTesting();
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(peer->isClosed());
    ASSERT_EQ(manager->currentPeer(), peer);

    EXPECT_EQ(manager->currentCaptureTarget(), CaptureTarget::display());
    // With capture back on the display, the move passes through unclamped.
    EXPECT_EQ(moveTo(5, 5), std::make_pair(std::string("5.00"), std::string("5.00")));

    // The device offers again under its session: its window comes back.
    manager->applyOffer(offer("reconnect"), PreferredRoute::lan, session);
    // A new offer under the same session brings the window back.
    EXPECT_EQ(manager->currentCaptureTarget(), CaptureTarget::window(77));
    EXPECT_EQ(moveTo(5, 5), std::make_pair(std::string("300.00"), std::string("220.00")));
    // Ends the stream so the next pass starts without a peer.
    manager->endStream();
  }
}

}  // namespace
}  // namespace qmz
