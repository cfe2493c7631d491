/*
 * Lowers the open-descriptor soft limit to 256, then expects raiseOpenFileLimit to lift it to the
 * lesser of the hard limit and 65536, expects a later request for 512 to leave it there, and
 * finally restores the original limits.
 */
#include "base/FileLimits.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>

namespace qmz {
namespace {

TEST(FileLimits, TheSoftLimitRisesTowardTheHardOneAndNeverFalls) {
  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
  if (original.rlim_max != RLIM_INFINITY && original.rlim_max < 1024) {
    GTEST_SKIP() << "hard descriptor limit " << original.rlim_max << " is below 1024";
  }
  rlimit low = original;
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

  // An unlimited hard limit counts as UINT64_MAX, so the expected value becomes 65536.
  std::uint64_t hard = original.rlim_max == RLIM_INFINITY ? UINT64_MAX : original.rlim_max;
  EXPECT_EQ(raiseOpenFileLimit(), std::min<std::uint64_t>(hard, 65536));
  EXPECT_EQ(raiseOpenFileLimit(512), std::min<std::uint64_t>(hard, 65536));  // not lowered
  rlimit now{};
  getrlimit(RLIMIT_NOFILE, &now);
  EXPECT_EQ(now.rlim_cur, std::min<rlim_t>(original.rlim_max, 65536));
  EXPECT_EQ(now.rlim_max, original.rlim_max);

  setrlimit(RLIMIT_NOFILE, &original);
}

}  // namespace
}  // namespace qmz
