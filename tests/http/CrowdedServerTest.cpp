// A TLS server set up as the device server is, full of connections from
// peer addresses that pipeline requests and never read an answer, or that
// hold event sockets without a session: another address is still answered,
// and a paired phone keeps its connections. Runs in a private network
// namespace.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>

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

}  // namespace
}  // namespace qmz
