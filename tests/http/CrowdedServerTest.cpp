// A TLS server set up as the device server is, full of connections from
// peer addresses that pipeline requests and never read an answer: another
// address is still answered. Runs in a private network namespace.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <thread>

#include "NonReadingCrowd.hpp"

namespace qmz {
namespace {

TEST(CrowdedServer, ClientsThatPipelineAndNeverReadLeaveRoomForAnotherAddress) {
  // Namespaces belong to threads: this one, and the server's and the
  // crowd's threads it starts, get the private one; the test process keeps
  // its own.
  std::string skipped;
  testing::CrowdOutcome outcome;
  std::thread scene([&] {
    // The clients write into sockets the server has closed: the error is
    // enough, without the signal (every thread started here inherits this).
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    skipped = testing::enterCrowdNamespace();
    if (skipped.empty()) outcome = testing::crowdAndProbe(100);
  });
  scene.join();
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  std::printf("%s\n", outcome.summary().c_str());
  ASSERT_EQ(outcome.stalled, outcome.places) << "the crowd never filled the server";
  // How fast they are answered is measured by the crowded-server benchmark.
  EXPECT_GE(outcome.answered, 99);
}

}  // namespace
}  // namespace qmz
