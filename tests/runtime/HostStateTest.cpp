#include "runtime/HostState.hpp"

#include <chrono>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "base/ManualScheduler.hpp"

namespace qmz {
namespace {

using namespace std::chrono_literals;

class HostStateTest : public ::testing::Test {
 protected:
  ManualClock clock;
  HostState state{clock};
};

TEST_F(HostStateTest, SessionLastsUntilJustBeforeItsExpiry) {
  const Date start = clock.now();
  HostSession session = state.openSession(3600, "192.168.1.20");
  EXPECT_EQ(session.expiresAt, start + 3600s);

  clock.advance(3599s);
  EXPECT_TRUE(state.validate(session.id, "192.168.1.20"));
  EXPECT_EQ(state.currentSessionID(), session.id);
}

// An expiry equal to the current time already counts as expired, for each of
// the three operations that notice expiry.
TEST_F(HostStateTest, ExpiryEqualToNowClosesTheSession) {
  for (int which = 0; which < 3; ++which) {
    SCOPED_TRACE(which);
    HostSession session = state.openSession(3600, "10.0.0.2");
    state.setTransportState(HostTransportState::connected);
    clock.advance(3600s);
    switch (which) {
      case 0: EXPECT_FALSE(state.validate(session.id, "10.0.0.2")); break;
      case 1: EXPECT_EQ(state.currentSessionID(), std::nullopt); break;
      case 2:
        EXPECT_EQ(state.statusSnapshot(), (HostStatusSnapshot{false, HostTransportState::idle}));
        break;
    }
    // Closed for good: moving the clock back does not revive it, and the
    // transport state was reset with it.
    clock.advance(-3600s);
    EXPECT_EQ(state.currentSessionID(), std::nullopt);
    state.openSession(10, std::nullopt);
    EXPECT_EQ(state.statusSnapshot().transportState, HostTransportState::idle);
    state.closeSession();
  }
}

TEST_F(HostStateTest, ExpiredSessionIsClosedEvenWhenAnotherIdentifierIsPresented) {
  HostSession session = state.openSession(60, "10.0.0.2");
  clock.advance(61s);
  EXPECT_FALSE(state.validate(Uuid::random(), "10.0.0.2"));
  // Closed by the call above: the right identifier at the right address is
  // refused, and the clock alone would not tell (set it back to be sure).
  clock.advance(-30s);
  EXPECT_FALSE(state.validate(session.id, "10.0.0.2"));
  EXPECT_EQ(state.currentSessionID(), std::nullopt);
}

TEST_F(HostStateTest, MissingIdentifierChangesNothingEvenAfterExpiry) {
  HostSession session = state.openSession(60, "10.0.0.2");
  clock.advance(61s);
  EXPECT_FALSE(state.validate(std::nullopt, "10.0.0.2"));
  clock.advance(-30s);
  // Still open: only a read with an identifier (or the other reads) closes it.
  EXPECT_TRUE(state.validate(session.id, "10.0.0.2"));
}

TEST_F(HostStateTest, WrongIdentifierOrAddressIsRefusedAndKeepsTheSession) {
  HostSession session = state.openSession(3600, "192.168.1.20");
  EXPECT_FALSE(state.validate(Uuid::random(), "192.168.1.20"));
  EXPECT_FALSE(state.validate(session.id, "192.168.1.21"));
  EXPECT_FALSE(state.validate(session.id, std::nullopt));
  // Addresses compare as text: no normalisation of form or case.
  EXPECT_FALSE(state.validate(session.id, "::ffff:192.168.1.20"));
  EXPECT_TRUE(state.validate(session.id, "192.168.1.20"));
  EXPECT_EQ(state.currentSessionID(), session.id);
}

TEST_F(HostStateTest, SessionWithoutAddressValidatesFromAnywhere) {
  HostSession session = state.openSession(3600, std::nullopt);
  EXPECT_TRUE(state.validate(session.id, "10.1.2.3"));
  EXPECT_TRUE(state.validate(session.id, std::nullopt));
}

TEST_F(HostStateTest, NewSessionReplacesTheOldOne) {
  HostSession first = state.openSession(3600, "10.0.0.2");
  HostSession second = state.openSession(3600, "10.0.0.3");
  EXPECT_NE(first.id, second.id);
  EXPECT_FALSE(state.validate(first.id, "10.0.0.2"));
  EXPECT_TRUE(state.validate(second.id, "10.0.0.3"));

  state.closeSession();
  EXPECT_FALSE(state.validate(second.id, "10.0.0.3"));
  state.closeSession();  // closing with nothing open is harmless
  EXPECT_EQ(state.currentSessionID(), std::nullopt);
}

TEST_F(HostStateTest, TransportStateIsShownOnlyWithASession) {
  state.setTransportState(HostTransportState::connected);
  EXPECT_EQ(state.statusSnapshot(), (HostStatusSnapshot{false, HostTransportState::idle}));

  state.openSession(3600, "10.0.0.2");
  EXPECT_EQ(state.statusSnapshot(), (HostStatusSnapshot{true, HostTransportState::idle}));
  state.setTransportState(HostTransportState::connected);
  EXPECT_EQ(state.statusSnapshot(), (HostStatusSnapshot{true, HostTransportState::connected}));
  state.setTransportState(HostTransportState::recovering);
  EXPECT_EQ(state.statusSnapshot().transportState, HostTransportState::recovering);

  state.openSession(3600, "10.0.0.2");
  EXPECT_EQ(state.statusSnapshot(), (HostStatusSnapshot{true, HostTransportState::idle}));
  state.setTransportState(HostTransportState::negotiating);
  state.closeSession();
  state.openSession(3600, std::nullopt);
  EXPECT_EQ(state.statusSnapshot().transportState, HostTransportState::idle);
}

// Whoever binds something to a session learns when it ends, however it ends,
// and validatedSession hands out the session it proved.
TEST_F(HostStateTest, ObserversHearEverySessionEnd) {
  std::vector<Uuid> ended;
  const auto observerID = state.addSessionEndObserver([&](const Uuid& id) { ended.push_back(id); });

  HostSession first = state.openSession(3600, "10.0.0.2");
  EXPECT_TRUE(ended.empty());
  auto proved = state.validatedSession(first.id, "10.0.0.2");
  ASSERT_TRUE(proved);
  EXPECT_EQ(proved->id, first.id);
  EXPECT_EQ(proved->expiresAt, first.expiresAt);
  EXPECT_FALSE(state.validatedSession(first.id, "10.0.0.3"));
  EXPECT_TRUE(ended.empty());

  HostSession second = state.openSession(3600, "10.0.0.2");  // replaces the first
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0], first.id);

  state.closeSession();
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(ended[1], second.id);
  state.closeSession();  // nothing open: nothing ends
  EXPECT_EQ(ended.size(), 2u);

  HostSession third = state.openSession(60, std::nullopt);
  clock.advance(60s);
  EXPECT_FALSE(state.validate(Uuid::random(), std::nullopt));  // finds it expired
  ASSERT_EQ(ended.size(), 3u);
  EXPECT_EQ(ended[2], third.id);

  state.removeSessionEndObserver(observerID);
  state.openSession(3600, std::nullopt);
  state.closeSession();
  EXPECT_EQ(ended.size(), 3u);
}

// What a session granted (a connection's place on the server) reads its end
// from a flag: set as the session is replaced, closed or found expired, and
// already set for a session that is not the active one.
TEST_F(HostStateTest, ASessionsEndFlagIsSetAsItEnds) {
  HostSession first = state.openSession(3600, "10.0.0.2");
  auto firstEnded = state.endFlag(first.id);
  EXPECT_FALSE(firstEnded->load());
  EXPECT_TRUE(state.endFlag(Uuid::random())->load());
  HostSession second = state.openSession(3600, "10.0.0.2");
  EXPECT_TRUE(firstEnded->load());
  EXPECT_TRUE(state.endFlag(first.id)->load());

  auto secondEnded = state.endFlag(second.id);
  state.closeSession();
  EXPECT_TRUE(secondEnded->load());

  HostSession third = state.openSession(60, std::nullopt);
  auto thirdEnded = state.endFlag(third.id);
  clock.advance(60s);
  EXPECT_FALSE(thirdEnded->load()) << "nobody noticed the expiry yet";
  EXPECT_FALSE(state.currentSessionID());
  EXPECT_TRUE(thirdEnded->load());
}

// An observer may call back into the state (the locks are released first).
TEST_F(HostStateTest, ObserverMayUseTheState) {
  std::optional<Uuid> seenCurrent = Uuid::random();
  state.addSessionEndObserver([&](const Uuid&) { seenCurrent = state.currentSessionID(); });
  state.openSession(3600, std::nullopt);
  HostSession second = state.openSession(3600, std::nullopt);
  EXPECT_EQ(seenCurrent, second.id);
}

// With a scheduler, a session ends at its expiry even when nobody asks, so
// what it granted ends then too. The scheduler runs on a monotonic clock of
// its own, the expiry on the wall clock.
class HostStateExpiryTest : public ::testing::Test {
 protected:
  HostStateExpiryTest() {
    state->addSessionEndObserver([this](const Uuid& id) { ended.push_back(id); });
  }
  /// Time passes on both clocks.
  void pass(std::chrono::seconds by) {
    wall.advance(by);
    scheduler.advance(by);
  }

  ManualClock wall;
  ManualClock monotonic;
  ManualScheduler scheduler{monotonic};
  std::shared_ptr<HostState> state = std::make_shared<HostState>(wall, &scheduler);
  std::vector<Uuid> ended;
};

TEST_F(HostStateExpiryTest, ASessionEndsAtItsExpiryWithNobodyAsking) {
  HostSession first = state->openSession(60, "10.0.0.2");
  pass(30s);
  HostSession second = state->openSession(60, "10.0.0.2");
  auto secondEnded = state->endFlag(second.id);
  EXPECT_EQ(ended, std::vector<Uuid>{first.id});
  pass(30s);  // the first one's expiry: nothing left to end
  pass(29s);
  EXPECT_EQ(ended, std::vector<Uuid>{first.id});
  EXPECT_FALSE(secondEnded->load());
  pass(1s);
  EXPECT_EQ(ended, (std::vector<Uuid>{first.id, second.id}));
  EXPECT_TRUE(secondEnded->load());
  EXPECT_FALSE(state->statusSnapshot().hasActiveSession);

  // A closed session's timer ends nothing later.
  HostSession third = state->openSession(60, std::nullopt);
  state->closeSession();
  HostSession fourth = state->openSession(120, std::nullopt);
  pass(60s);
  EXPECT_EQ(ended, (std::vector<Uuid>{first.id, second.id, third.id}));
  pass(60s);
  EXPECT_EQ(ended, (std::vector<Uuid>{first.id, second.id, third.id, fourth.id}));
}

TEST_F(HostStateExpiryTest, AWallClockSetBackDelaysTheEndUntilTheExpiryComes) {
  HostSession session = state->openSession(60, std::nullopt);
  wall.advance(-30s);
  pass(60s);
  EXPECT_TRUE(ended.empty()) << "ended 30 s before its expiry";
  pass(29s);
  EXPECT_TRUE(ended.empty());
  pass(1s);
  EXPECT_EQ(ended, std::vector<Uuid>{session.id});
}

TEST_F(HostStateExpiryTest, TheTimerDoesNotKeepTheStateAlive) {
  std::weak_ptr<HostState> weak = state;
  state->openSession(60, std::nullopt);
  state.reset();
  EXPECT_TRUE(weak.expired());
  pass(60s);
  EXPECT_TRUE(ended.empty());
}

}  // namespace
}  // namespace qmz
