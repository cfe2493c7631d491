// A TLS server set up as the device server is, full of connections from
// peer addresses that pipeline requests and never read an answer, that hold
// event sockets without a session or idle connections: another address is
// still answered, and a paired phone gets a place and keeps its connections.
// One address alone gets the whole server, and an address is held to its
// share when others want places, the phone's own too. Runs in a private
// network namespace. And a loopback server answers its assistant whatever
// a local web page does.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "AdmissionScenes.hpp"
#include "NonReadingCrowd.hpp"

namespace qmz {
namespace {

/// Runs `scene` on a thread of its own in a private network namespace (the
/// server's and the crowd's threads it starts get it too; the test process
/// keeps its own). Empty, or why it cannot run here.
std::string inCrowdNamespace(const std::function<void()>& scene) {
  std::string skipped;
  std::thread thread([&] {
    // The clients write into sockets the server has closed: the error is
    // enough, without the signal (every thread started here inherits this).
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    skipped = testing::enterCrowdNamespace();
    if (skipped.empty()) scene();
  });
  thread.join();
  return skipped;
}

TEST(CrowdedServer, ClientsThatPipelineAndNeverReadLeaveRoomForAnotherAddress) {
  testing::CrowdOutcome outcome;
  auto skipped = inCrowdNamespace([&] { outcome = testing::crowdAndProbe(100); });
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  std::printf("%s\n", outcome.summary().c_str());
  ASSERT_EQ(outcome.stalled, outcome.places) << "the crowd never filled the server";
  // How fast they are answered is measured by the crowded-server benchmark.
  EXPECT_GE(outcome.answered, 99);
}

// Twenty addresses want far more places than there are: they neither lock
// out another address nor get its requests reset, and the phone beside them
// keeps its connections.
TEST(CrowdedServer, TwentyAddressesThatPipelineLeaveRoomAndThePhoneItsConnections) {
  const testing::CrowdScene scene{
      .addresses = 20, .pipelining = 40, .phone = true, .probeGap = std::chrono::milliseconds(250)};
  testing::CrowdOutcome outcome;
  auto skipped = inCrowdNamespace([&] { outcome = testing::crowdScene(scene); });
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  std::printf("%s\n", outcome.summary().c_str());
  ASSERT_TRUE(outcome.settled) << "the crowd never filled the server";
  EXPECT_GE(outcome.answered, 99);
  EXPECT_EQ(outcome.resets, 0);
  EXPECT_EQ(outcome.phoneLost, 0);
  // Each probe takes one place from the crowd, whose client is refused until
  // the probe has gone; the place it leaves may go to another address, which
  // then gives one back: two per probe. Addresses that took places from one
  // another would reopen connections by the thousand, each starting its
  // pipeline afresh.
  EXPECT_LE(outcome.reopenedWhileProbing, 2 * static_cast<std::size_t>(outcome.probes) + outcome.places / 2)
      << "the crowd's addresses take places from one another";
}

// Eight addresses hold event sockets without a session, which the server
// closes but whose clients never read the close; the phone's keep-alive
// connection and event socket are not the ones that make room.
TEST(CrowdedServer, SessionlessEventSocketsNeverCostThePhoneItsConnections) {
  const testing::CrowdScene scene{.addresses = 8,
                                  .pipelining = 0,
                                  .webSockets = 32,
                                  .phone = true,
                                  .probes = 60,
                                  .probeGap = std::chrono::milliseconds(250)};
  testing::CrowdOutcome outcome;
  auto skipped = inCrowdNamespace([&] { outcome = testing::crowdScene(scene); });
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  std::printf("%s\n", outcome.summary().c_str());
  EXPECT_GE(outcome.answered, 59);
  EXPECT_EQ(outcome.phoneLost, 0);
}

// 140 addresses each hold two idle connections, more than the server has
// places. A phone whose address holds only its event socket, and so fewer
// than any of them by one, still gets a place for each request it sends on
// a fresh connection; one on two keep-alive connections beside its event
// socket loses none of them to the crowd, which reconnects whenever the
// phone took one of its places.
TEST(CrowdedServer, APhoneGetsAPlaceAndKeepsItsProvenConnectionsBesideAFullCrowd) {
  for (bool keepsAlive : {false, true}) {
    SCOPED_TRACE(keepsAlive ? "two keep-alive connections" : "fresh connections");
    testing::ServedOutcome outcome;
    auto skipped = inCrowdNamespace([&] {
      outcome = testing::idleCrowdWithPhone(
          {.phoneKeepsAlive = keepsAlive, .requests = 30, .gap = std::chrono::milliseconds(100)});
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
    std::printf("%s\n", outcome.summary().c_str());
    ASSERT_TRUE(outcome.settled) << "the crowd never filled the server";
    EXPECT_GE(outcome.answered, keepsAlive ? 30 : 29);
    EXPECT_EQ(outcome.lost, 0);
  }
}

// A second program on the paired phone's own address holds 300 connections,
// more than the server has places: idle TLS connections that never send a
// request, or TCP connections that never start their handshake. The address
// is held to its share like any other: the phone's fresh requests take the
// places of that program's connections, so do an honest client's at another
// address, and the phone keeps its event socket. So it is when the crowd
// resets each connection within its grace and opens it again at once,
// silent or with a hello begun: its connections turn over faster than the
// grace, and the phone's, slow in a busy server's handshake, are not the
// ones that have kept the server waiting. Before its request the server
// cannot tell the phone's connection from the crowd's: one whose client
// answers more slowly than the crowd turns its connections over gives way.
// The crowd runs at the lowest priority, so the phone's client here answers
// as a phone's own processor lets it, whatever else the machine runs.
TEST(CrowdedServer, ACrowdOnThePhonesOwnAddressTakesNoPlaceFromThePhoneOrAnotherAddress) {
  using Crowd = testing::PhoneAddressCrowdScene::Crowd;
  const std::pair<Crowd, const char*> crowds[] = {
      {Crowd::idleTls, "idle TLS connections"},
      {Crowd::stalledHandshakes, "stalled handshakes"},
      {Crowd::cyclingConnects, "silent connections reset within their grace"},
      {Crowd::cyclingHellos, "hellos begun, reset within their grace"}};
  for (const auto& [crowd, name] : crowds) {
    SCOPED_TRACE(name);
    const std::size_t connections = crowd == Crowd::cyclingConnects || crowd == Crowd::cyclingHellos ? 400 : 300;
    testing::AskersOutcome outcome;
    auto skipped = inCrowdNamespace(
        [&] { outcome = testing::crowdOnPhoneAddress({.crowd = crowd, .connections = connections}); });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
    std::printf("%s\n", outcome.summary().c_str());
    ASSERT_TRUE(outcome.settled) << "the crowd never filled the server";
    // How soon they are answered is the bench's to measure (its rows for
    // these crowds): the phone shares its address's places with the crowd,
    // so on a machine this busy it may trail the other address by a few
    // answers within a second, and no fixed margin tells that from a fault.
    for (const auto& [who, served] : outcome.askers) {
      EXPECT_EQ(served.answered, served.requests) << who;
      EXPECT_EQ(served.lost, 0) << who;
    }
  }
}

// A paired device with a valid session holds 300 keep-alive connections,
// each proven with that session, more than the server has places: a
// session keeps no more than its address's share for good, and the rest
// give way like any other. A second phone pairing and an honest client at
// other addresses are answered every time.
TEST(CrowdedServer, ASessionsConnectionsBeyondItsShareGiveWay) {
  testing::AskersOutcome outcome;
  auto skipped = inCrowdNamespace([&] { outcome = testing::sessionCrowd({}); });
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  std::printf("%s\n", outcome.summary().c_str());
  ASSERT_TRUE(outcome.settled) << "the device's connections never filled the server";
  for (const auto& [who, served] : outcome.askers) {
    EXPECT_EQ(served.answered, served.requests) << who;
    EXPECT_GE(served.answeredWithin(std::chrono::seconds(1)), served.requests - 1) << who;
  }
}

// The phone proved a session from an address, then left and its session
// ended; another device at that address fills the server with idle
// connections. That address counts as any other: two other addresses are
// answered every time.
TEST(CrowdedServer, AnAddressThePhoneLeftIsHeldToItsShare) {
  testing::AskersOutcome outcome;
  auto skipped =
      inCrowdNamespace([&] { outcome = testing::crowdOnPhoneAddress({.phoneLeft = true, .requests = 20}); });
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  std::printf("%s\n", outcome.summary().c_str());
  ASSERT_TRUE(outcome.settled) << "the crowd never filled the server";
  EXPECT_EQ(outcome.answered(), outcome.requests());
}

// A paired device opens sessions from 70 addresses in turn, each ending the
// one before, and leaves five connections that carried its session open at
// each: more than the server has places. Connections whose session has
// ended give way like any other: the phone with the session now open and an
// honest client are answered every time.
TEST(CrowdedServer, ConnectionsOfEndedSessionsGiveWay) {
  testing::AskersOutcome outcome;
  auto skipped = inCrowdNamespace([&] { outcome = testing::rotatingSessions({}); });
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  std::printf("%s\n", outcome.summary().c_str());
  ASSERT_TRUE(outcome.settled) << "the device's connections never filled the server";
  EXPECT_EQ(outcome.answered(), outcome.requests());
}

// One address opening 32 fresh connections at a time, and nobody else: the
// limits meant to share the server between addresses refuse none of them.
TEST(CrowdedServer, AnAddressAloneIsNeverRefused) {
  testing::BurstOutcome outcome;
  auto skipped = inCrowdNamespace([&] { outcome = testing::burstAlone(32, std::chrono::seconds(3)); });
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  std::printf("one address: %zu answered, %zu refused, %.0f a second\n", outcome.answered,
              outcome.refused, outcome.perSecond());
  EXPECT_GT(outcome.answered, 0u);
  EXPECT_EQ(outcome.refused, 0u);
}

// An address whose answered "Connection: close" connections fill the
// server until it has closed them (it opens connections faster than the
// server reaps its closes) is alone: its next connection waits for a place
// instead of being refused.
TEST(CrowdedServer, AnAddressAheadOfItsOwnClosesWaitsForAPlace) {
  EXPECT_EQ(testing::askBehindOwnCloses(16), std::optional<std::string>("HTTP/1.1 200 OK"));
}

// Every local program shares the loopback address: a page's connections,
// refused for a rebound name or the missing token or left idle after an
// unknown path, some of them filling the server, never keep the assistant
// with its token out.
TEST(LoopbackServer, TheAssistantIsServedWhateverALocalPageHolds) {
  using Page = testing::LocalCrowdScene::Page;
  const testing::LocalCrowdScene scenes[] = {
      {.idle = 36, .page = Page::reboundName, .requests = 20},
      {.idle = 36, .page = Page::noToken, .requests = 20},
      {.idle = 300, .page = Page::unknownPath, .requests = 20},
  };
  for (const auto& scene : scenes) {
    SCOPED_TRACE(scene.idle);
    auto outcome = testing::localCrowdWithAssistant(scene);
    std::printf("%s\n", outcome.summary().c_str());
    ASSERT_TRUE(outcome.settled) << "the page never opened its connections";
    EXPECT_EQ(outcome.answered, 20);
  }
}

// A local program (a page's preconnects) keeps opening connections that
// never send a request, far more than the server has places: the assistant
// with its token is served every time.
TEST(LoopbackServer, TheAssistantIsServedBesideALocalPreconnectCrowd) {
  const testing::LocalCrowdScene scene{.idle = 400, .page = testing::LocalCrowdScene::Page::preconnect, .requests = 30};
  auto outcome = testing::localCrowdWithAssistant(scene);
  std::printf("%s\n", outcome.summary().c_str());
  ASSERT_TRUE(outcome.settled) << "the page never opened its connections";
  EXPECT_EQ(outcome.answered, 30);
}

// Newcomers wait in the server's queue while running handlers hold every
// place; a page's silent preconnects keep it full. The assistant's
// connection, whose request waits unread, keeps its turn there while the
// page's later preconnects push the queue's others out.
TEST(LoopbackServer, TheAssistantsRequestOutlastsSilentNewcomersInAFullQueue) {
  EXPECT_EQ(testing::askInAFullQueueOfSilentNewcomers(), std::optional<std::string>("HTTP/1.1 200 OK"));
}

}  // namespace
}  // namespace qmz
