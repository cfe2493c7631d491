// Attempts after a failure come later each time, up to a minute apart; only
// the newest armed attempt runs, and none after a reset or the end.

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "base/ManualScheduler.hpp"
#include "host/RetryBackoff.hpp"

namespace qmz {
namespace {

using namespace std::chrono_literals;

class RetryBackoffTest : public ::testing::Test {
 protected:
  ManualClock clock;
  ManualScheduler scheduler{clock};  // both the timer and where attempts run
};

TEST_F(RetryBackoffTest, DelaysDoubleUpToAMinuteAndStartOverAfterAReset) {
  RetryBackoff retry(scheduler, scheduler);
  std::vector<Scheduler::Duration> delays;
  for (int i = 0; i < 8; ++i) delays.push_back(retry.arm([] {}));
  EXPECT_EQ(delays, (std::vector<Scheduler::Duration>{2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s}));
  retry.reset();
  EXPECT_EQ(retry.arm([] {}), Scheduler::Duration(2s));
}

TEST_F(RetryBackoffTest, OnlyTheNewestArmedAttemptRunsAndNoneAfterAResetOrTheEnd) {
  std::vector<char> ran;
  {
    RetryBackoff retry(scheduler, scheduler);
    retry.arm([&] { ran.push_back('a'); });
    retry.arm([&] { ran.push_back('b'); });  // 4 s
    scheduler.advance(3s);
    EXPECT_TRUE(ran.empty());
    scheduler.advance(1s);
    EXPECT_EQ(ran, std::vector<char>{'b'});

    retry.arm([&] { ran.push_back('c'); });
    retry.reset();
    scheduler.advance(60s);
    retry.arm([&] { ran.push_back('d'); });
  }
  scheduler.advance(60s);
  EXPECT_EQ(ran, std::vector<char>{'b'});
}

}  // namespace
}  // namespace qmz
