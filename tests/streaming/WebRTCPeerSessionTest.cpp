// A stream lives only as long as the session it was offered under: once that
// session has ended or expired, nothing the device sends is delivered, even
// before the peer is closed.

#include <gtest/gtest.h>

#include "commands/AIEventHub.hpp"
#include "commands/CommandQueue.hpp"
#include "streaming/PeerTestSupport.hpp"

namespace qmz {
namespace {

using namespace std::chrono_literals;
using testing::HeldAudit;
using testing::MotionRecorder;

constexpr const char* kPing = "\x01";
const std::string kMove = R"({"kind":"pointer_move","args":{"x":"10","y":"20"}})";
const std::string kTyping = R"({"kind":"text_submit","args":{"text":"hello","mode":"key"}})";
const std::string kLitePreset = R"({"type":"quality_preset","payload":"lite"})";

class WebRTCPeerSessionTest : public testing::FakePeerFixture {
 protected:
  /// Services whose fast path injects into `fastPath` when the test runs
  /// the scheduler, and whose commands go to `queue`.
  WebRTCPeerServices gatedServices() {
    auto s = services();
    s.fastPathInjector = fastPath;
    s.fastPathExecutor = std::shared_ptr<Executor>(scheduler.get(), [](Executor*) {});
    s.queue = queue;
    return s;
  }

  std::shared_ptr<MotionRecorder> fastPath = std::make_shared<MotionRecorder>();
  std::shared_ptr<HeldAudit> audit = std::make_shared<HeldAudit>();
  std::shared_ptr<CommandQueue> queue =
      CommandQueue::create(audit, std::make_shared<AIEventHub>(), *scheduler, clock, scheduler.get());
  HostSession session{Uuid::random(), clock.now() + 1h};
};

TEST_F(WebRTCPeerSessionTest, NothingTheDeviceSendsIsDeliveredOnceItsSessionEndedOrExpired) {
  audit->release();
  for (const bool expires : {false, true}) {
    SCOPED_TRACE(expires ? "expired" : "ended");
    fastPath->commands.clear();
    auto peer = WebRTCPeer::create(gatedServices(), std::nullopt, PreferredRoute::lan,
                                   HostSession{Uuid::random(), clock.now() + 1h});
    auto* connection = engine->connections.back();
    auto control = std::make_shared<FakeRtcDataChannel>("control-v1");
    auto pointer = std::make_shared<FakeRtcDataChannel>("pointer-v1");
    connection->observer()->onDataChannel(control);
    connection->observer()->onDataChannel(pointer);

    // While the session lasts, everything gets through.
    const int queued = audit->queuedCount();
    control->receive(kPing, true);
    pointer->receive(kMove);
    control->receive(kTyping);
    scheduler->runReady();
    peer->flushForTesting();
    EXPECT_EQ(control->sent().size(), 1u);
    EXPECT_EQ(fastPath->commands.size(), 1u);
    EXPECT_EQ(audit->queuedCount(), queued + 1);

    // Motion that reached the fast path's buffer but was not injected yet
    // when the session ends is dropped with what comes after.
    pointer->receive(kMove);
    if (expires) {
      clock.advance(1h);
    } else {
      peer->endSession();
    }
    control->receive(kPing, true);
    pointer->receive(kMove);
    control->receive(kTyping);
    control->receive(kLitePreset);
    scheduler->runReady();
    peer->flushForTesting();
    EXPECT_EQ(control->sent().size(), 1u) << "a ping was answered";
    EXPECT_EQ(fastPath->commands.size(), 1u) << "motion was injected";
    EXPECT_EQ(audit->queuedCount(), queued + 1) << "a command was queued";
    EXPECT_EQ(peer->currentPreset(), QualityPreset::standard);
    peer->close();
  }
}

TEST_F(WebRTCPeerSessionTest, CommandsStillWaitingForTheQueueWhenTheSessionEndsAreDropped) {
  auto peer = WebRTCPeer::create(gatedServices(), std::nullopt, PreferredRoute::lan, session);
  auto control = std::make_shared<FakeRtcDataChannel>("control-v1");
  engine->connections.back()->observer()->onDataChannel(control);
  control->receive(kTyping);
  audit->awaitEntered();  // the peer's executor is inside the queue now
  control->receive(kTyping);
  control->receive(kTyping);
  peer->endSession();
  audit->release();
  peer->flushForTesting();
  EXPECT_EQ(audit->queuedCount(), 1);
  peer->close();
}

TEST_F(WebRTCPeerSessionTest, AClosedPeerDeliversNothingAndItsChannelsAreClosed) {
  auto peer = WebRTCPeer::create(gatedServices(), std::nullopt, PreferredRoute::lan, session);
  auto* connection = engine->connections.back();
  auto pointer = std::make_shared<FakeRtcDataChannel>("pointer-v1");
  connection->observer()->onDataChannel(pointer);
  pointer->receive(kMove);  // buffered, not yet injected
  peer->close();
  pointer->receive(kMove);
  scheduler->runReady();
  EXPECT_TRUE(fastPath->commands.empty());
  EXPECT_TRUE(pointer->closed());
  EXPECT_FALSE(pointer->hasHandler());
  EXPECT_EQ(connection->closeCount(), 1);
}

}  // namespace
}  // namespace qmz
