#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "network/NetworkNamespace.hpp"
#include "network/NetworkPathMonitor.hpp"

namespace qmz {
namespace {

using namespace std::chrono_literals;

/// Counts reports and lets the test wait for them.
class ReportCounter {
 public:
  void report() {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  /// Waits until at least `n` reports arrived, at most `limit`.
  bool waitFor(int n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return count_ >= n; });
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

class NetworkPathMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::enterFreshNetworkNamespace(); !why.empty()) GTEST_SKIP() << why;
  }
  NetworkPathMonitor::Options quick{.quietPeriod = 100ms, .maxDelay = 2000ms};
};

TEST_F(NetworkPathMonitorTest, ReportsOnceAtStartThenOncePerBurst) {
  ReportCounter reports;
  NetworkPathMonitor monitor(quick);
  monitor.start([&] { reports.report(); });
  ASSERT_TRUE(reports.waitFor(1, 5s)) << "no report right after start";

  // One interface coming up with two addresses, in one go: a dozen netlink
  // messages (link, addresses, local and broadcast routes) that make one
  // report.
  auto batch = std::string("/tmp/qmz-netpath-") + std::to_string(::getpid());
  std::ofstream(batch) << "link set lo up\naddr add 10.77.0.5/24 dev lo\naddr add fd00::5/64 dev lo\n";
  bool changed = testing::ip({"-batch", batch});
  std::filesystem::remove(batch);
  ASSERT_TRUE(changed);
  ASSERT_TRUE(reports.waitFor(2, 5s)) << "the changes were not reported";
  EXPECT_FALSE(reports.waitFor(3, 1s)) << "one burst gave " << reports.count() - 1 << " reports";

  ASSERT_TRUE(testing::ip({"addr", "del", "10.77.0.5/24", "dev", "lo"}));
  EXPECT_TRUE(reports.waitFor(3, 5s)) << "a removed address was not reported";
}

TEST_F(NetworkPathMonitorTest, ReportsNothingAfterCancel) {
  ReportCounter reports;
  NetworkPathMonitor monitor(quick);
  monitor.start([&] { reports.report(); });
  ASSERT_TRUE(reports.waitFor(1, 5s));
  monitor.cancel();
  ASSERT_TRUE(testing::ip({"link", "set", "lo", "up"}));
  EXPECT_FALSE(reports.waitFor(2, 500ms));
}

TEST_F(NetworkPathMonitorTest, MayBeCancelledFromItsOwnReport) {
  ReportCounter reports;
  auto monitor = std::make_unique<NetworkPathMonitor>(quick);
  monitor->start([&] {
    monitor->cancel();  // must neither deadlock nor report again
    reports.report();
  });
  ASSERT_TRUE(reports.waitFor(1, 5s));
  ASSERT_TRUE(testing::ip({"link", "set", "lo", "up"}));
  EXPECT_FALSE(reports.waitFor(2, 500ms));
}

}  // namespace
}  // namespace qmz
