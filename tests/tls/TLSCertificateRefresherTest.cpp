#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/ManualScheduler.hpp"
#include "tls/TLSCertificateRefresher.hpp"

namespace qmz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Inventory = NetworkInfo::PairingEndpointInventory;

Inventory lan(const std::string& address) { return {address, address, std::nullopt, std::nullopt, PreferredRoute::lan}; }

/// A path monitor the test fires by hand.
class FakeMonitor final : public PathMonitor {
 public:
  explicit FakeMonitor(std::function<void()>* slot) : slot_(slot) {}
  void start(std::function<void()> onUpdate) override { *slot_ = std::move(onUpdate); }
  void cancel() override { *slot_ = nullptr; }

 private:
  std::function<void()>* slot_;  // where the test finds the report callback
};

/// Schedules on `inner` and keeps a copy of every task, as the timer thread
/// holds a task it has already taken: cancelling does not reach the copy.
class TakenTaskScheduler final : public Scheduler {
 public:
  explicit TakenTaskScheduler(Scheduler& inner) : inner_(inner) {}
  TimerHandle schedule(Duration after, std::function<void()> task) override {
    taken.push_back(task);
    return inner_.schedule(after, std::move(task));
  }
  std::vector<std::function<void()>> taken;  // every task, in scheduling order

 private:
  Scheduler& inner_;
};

/// Counts posts and hands them to `inner`.
class CountingExecutor final : public Executor {
 public:
  explicit CountingExecutor(Executor& inner) : inner_(inner) {}
  void post(std::function<void()> task) override {
    ++posts;
    inner_.post(std::move(task));
  }
  int posts = 0;

 private:
  Executor& inner_;
};

class RefresherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/qmz-refresher-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override {
    refresher_.reset();
    fs::remove_all(dir_);
  }

  fs::path tlsDirectory() const { return dir_ / "tls"; }
  TLSManager manager() const { return TLSManager(tlsDirectory(), clock_); }

  /// Builds the refresher; `initial` are the hosts the current material was
  /// made for, and the pin holder starts with `initialPin`.
  void make(const std::vector<std::string>& initial, const std::string& initialPin = "initial-pin") {
    pinHolder_ = std::make_shared<TLSPinHolder>(initialPin);
    TLSCertificateRefresher::Context context{
        .scheduler = *timers_,
        .executor = *executor_,
        .clock = clock_,
        .pathMonitorFactory = [this] { return std::make_unique<FakeMonitor>(&pathReport_); },
        .logLine = [this](bool err, const std::string& line) { (err ? errLines_ : outLines_).push_back(line); },
    };
    refresher_ = TLSCertificateRefresher::make(
        manager(), pinHolder_, initial,
        [this](const std::string& pin) {
          // The holder already has the pin when the advertisement gets it.
          events_.push_back("advertise " + pin + (pinHolder_->current() == pin ? "" : " (holder behind)"));
          advertisedPin_ = pin;
        },
        [this] {
          ++reads_;
          return inventory_;
        },
        [this](const TLSMaterial& material, const std::vector<std::string>& hosts) {
          bool ready = pinHolder_->current() == material.pinSHA256Hex && advertisedPin_ == material.pinSHA256Hex;
          events_.push_back("rebuild " + material.pinSHA256Hex + (ready ? "" : " (pin not published first)"));
          rebuildHosts_.push_back(hosts);
          rebuildTimes_.push_back(clock_.now());
        },
        context);
  }

  void firePathChange() {
    ASSERT_TRUE(pathReport_) << "no path monitor running";
    pathReport_();
  }
  std::size_t advance(std::chrono::nanoseconds by) { return scheduler_.advance(by); }
  Date at(double seconds) const {
    return start_ + std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(seconds));
  }

  ManualClock clock_;
  ManualScheduler scheduler_{clock_};
  Scheduler* timers_ = &scheduler_;  // what make() hands the refresher
  Executor* executor_ = &scheduler_;
  const Date start_ = clock_.now();
  fs::path dir_;  // holds the TLS folder; removed after each test
  std::shared_ptr<TLSPinHolder> pinHolder_;
  std::shared_ptr<TLSCertificateRefresher> refresher_;
  std::function<void()> pathReport_;  // the fake monitor's callback while it runs
  std::optional<Inventory> inventory_;  // what the inventory provider answers
  int reads_ = 0;                       // inventory readings so far
  std::string advertisedPin_;
  std::vector<std::string> events_;     // pin pushes and rebuilds, in order
  std::vector<std::vector<std::string>> rebuildHosts_;
  std::vector<Date> rebuildTimes_;
  std::vector<std::string> outLines_;
  std::vector<std::string> errLines_;
};

TEST_F(RefresherTest, TriggersCloserThanTheDebounceMakeOneEvaluation) {
  inventory_ = lan("192.168.1.20");
  make(TLSCertificateRefresher::tlsSubjectAlternativeHosts(inventory_));
  refresher_->start();
  for (int i = 0; i < 4; ++i) {
    firePathChange();
    advance(1s);  // t = 1, 2, 3, 4; each report replaces the pending evaluation
  }
  advance(3900ms);  // t = 7.9: 5 s after the last report at t = 3 not yet reached
  EXPECT_EQ(reads_, 0);
  advance(100ms);  // t = 8: first reading
  EXPECT_EQ(reads_, 1);
  advance(1900ms);
  EXPECT_EQ(reads_, 1);
  advance(100ms);  // t = 10: the confirming reading after the 2-second window
  EXPECT_EQ(reads_, 2);
  EXPECT_TRUE(events_.empty());
}

TEST_F(RefresherTest, UnchangedHostsCostTwoReadingsPerPollAndTouchNoFile) {
  inventory_ = lan("192.168.1.20");
  make(TLSCertificateRefresher::tlsSubjectAlternativeHosts(inventory_));
  refresher_->start();
  advance(7s);  // the evaluation that start() schedules
  EXPECT_EQ(reads_, 2);
  advance(60s);  // poll at 60 s, evaluation at 65 s and 67 s
  EXPECT_EQ(reads_, 4);
  advance(60s);
  EXPECT_EQ(reads_, 6);
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(outLines_.empty());
  EXPECT_TRUE(errLines_.empty());
  EXPECT_FALSE(fs::exists(tlsDirectory())) << "the stored files were consulted";
  EXPECT_EQ(pinHolder_->current(), "initial-pin");
}

TEST_F(RefresherTest, ChangedHostsReissueOncePublishingThePinBeforeTheRebuild) {
  auto before = lan("192.168.1.20");
  auto oldMaterial = manager().loadOrCreate(TLSCertificateRefresher::tlsSubjectAlternativeHosts(before));
  inventory_ = lan("192.168.1.30");
  make(TLSCertificateRefresher::tlsSubjectAlternativeHosts(before), oldMaterial.pinSHA256Hex);
  refresher_->start();
  firePathChange();
  advance(7s);

  ASSERT_EQ(events_.size(), 2u);
  const std::string pin = pinHolder_->current();
  EXPECT_NE(pin, oldMaterial.pinSHA256Hex);
  EXPECT_EQ(events_[0], "advertise " + pin);
  EXPECT_EQ(events_[1], "rebuild " + pin);
  // The hosts as the inventory lists them: the primary host twice.
  ASSERT_EQ(rebuildHosts_.size(), 1u);
  EXPECT_EQ(rebuildHosts_[0], (std::vector<std::string>{"192.168.1.30", "192.168.1.30"}));
  EXPECT_EQ(outLines_,
            std::vector<std::string>{"[TLS] regenerated certificate. new pin=" + pin + ". SAN=192.168.1.30, 192.168.1.30"});
  EXPECT_TRUE(manager().persistedLeafMissingSANLabels({"192.168.1.30"}).empty());

  // Nothing more while the hosts stay.
  advance(200s);
  EXPECT_EQ(events_.size(), 2u);
  EXPECT_EQ(outLines_.size(), 1u);
}

TEST_F(RefresherTest, HostsThatMoveBetweenTheTwoReadingsWaitForAnotherRound) {
  inventory_ = lan("192.168.1.20");
  make(TLSCertificateRefresher::tlsSubjectAlternativeHosts(inventory_));
  refresher_->start();
  inventory_ = lan("10.0.0.5");
  firePathChange();
  advance(5s);  // first reading: 10.0.0.5
  inventory_ = lan("10.0.0.6");
  advance(2s);  // second reading differs: no re-issue, a new evaluation in 5 s
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(reads_, 2);
  advance(4999ms);
  EXPECT_EQ(reads_, 2);
  advance(1ms);  // t = 12
  EXPECT_EQ(reads_, 3);
  advance(2s);  // t = 14: confirmed
  ASSERT_EQ(rebuildHosts_.size(), 1u);
  EXPECT_EQ(rebuildHosts_[0].front(), "10.0.0.6");
  EXPECT_EQ(rebuildTimes_[0], at(14));
}

TEST_F(RefresherTest, HostsTheStoredCertificateCoversOnlyBecomeTheAppliedSet) {
  inventory_ = lan("192.168.1.40");
  auto stored = manager().loadOrCreate({"192.168.1.40", "Desk.Local."});
  make({}, stored.pinSHA256Hex);  // no inventory at construction
  refresher_->start();
  advance(7s);
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(outLines_.empty());
  EXPECT_EQ(pinHolder_->current(), stored.pinSHA256Hex);

  // From now on the set comparison answers; the files are not read again.
  fs::remove_all(tlsDirectory());
  firePathChange();
  advance(7s);
  EXPECT_EQ(reads_, 4);
  EXPECT_FALSE(fs::exists(tlsDirectory()));
  EXPECT_TRUE(events_.empty());
}

TEST_F(RefresherTest, TheBreakerAllowsThreeReissuesInAnyFiveMinutes) {
  inventory_ = lan("192.168.1.20");
  make(TLSCertificateRefresher::tlsSubjectAlternativeHosts(inventory_));
  refresher_->start();
  for (const char* address : {"192.168.1.21", "192.168.1.22", "192.168.1.23"}) {
    inventory_ = lan(address);
    firePathChange();
    advance(7s);
  }
  ASSERT_EQ(rebuildTimes_, (std::vector<Date>{at(7), at(14), at(21)}));

  inventory_ = lan("192.168.1.24");
  int readsBefore = reads_;
  firePathChange();
  advance(7s);
  refresher_->evaluateNow();
  EXPECT_EQ(reads_, readsBefore) << "an evaluation ran while the breaker was open";
  EXPECT_EQ(rebuildTimes_.size(), 3u);

  // Polls at 60 s steps start evaluations at 65, 125, ... 305 s: all dropped
  // while the re-issue at 7 s is within the window (an entry exactly at the
  // limit still counts). The one at 365 s performs the fourth re-issue.
  advance(at(366) - clock_.now());
  EXPECT_EQ(rebuildTimes_.size(), 3u);
  EXPECT_TRUE(errLines_.empty());
  advance(1s);
  ASSERT_EQ(rebuildTimes_.size(), 4u);
  EXPECT_EQ(rebuildTimes_[3], at(367));
  EXPECT_EQ(rebuildHosts_[3].front(), "192.168.1.24");
}

TEST_F(RefresherTest, AFailedIssueIsLoggedAndTriedAgainAtTheNextPoll) {
  // The TLS folder cannot be created where a plain file stands.
  std::ofstream(tlsDirectory()) << "not a folder";
  inventory_ = lan("192.168.1.20");
  make({"192.168.1.10"});
  refresher_->start();
  advance(7s);
  ASSERT_EQ(errLines_.size(), 1u);
  EXPECT_EQ(errLines_[0].rfind("[TLS] regenerate failed: ", 0), 0u) << errLines_[0];
  EXPECT_EQ(pinHolder_->current(), "initial-pin");
  EXPECT_TRUE(events_.empty());

  advance(60s);  // the poll's evaluation tries again
  EXPECT_EQ(errLines_.size(), 2u);
  fs::remove(tlsDirectory());
  advance(60s);  // and once the folder can be made, it succeeds: failures never opened the breaker
  EXPECT_EQ(events_.size(), 2u);
  EXPECT_EQ(outLines_.size(), 1u);
}

TEST_F(RefresherTest, StopCancelsTheDebounceAndTheStabilisationWindow) {
  inventory_ = lan("192.168.1.30");
  make({"192.168.1.20"});
  refresher_->start();
  advance(3s);
  refresher_->stop();
  advance(10s);
  EXPECT_EQ(reads_, 0);
  EXPECT_FALSE(pathReport_) << "the path monitor still runs";

  refresher_->start();  // a new start schedules again
  advance(5s);
  EXPECT_EQ(reads_, 1);
  refresher_->stop();  // during the window: the evaluation ends there
  advance(120s);
  EXPECT_EQ(reads_, 1);
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(scheduler_.pendingCount(), 0u);
}

TEST_F(RefresherTest, NoTimerTaskPostsToTheExecutorOnceStopHasReturned) {
  // The host destroys the executor right after stop(); a timer task the
  // timer thread had already taken when stop() ran must not post to it.
  TakenTaskScheduler timers(scheduler_);
  CountingExecutor executor(scheduler_);
  timers_ = &timers;
  executor_ = &executor;
  inventory_ = lan("192.168.1.30");
  make({"192.168.1.20"});
  refresher_->start();
  ASSERT_EQ(timers.taken.size(), 2u);  // the poll, then the debounce
  const auto debounce = timers.taken[1];
  advance(5s);  // the first reading; the stabilisation window begins
  ASSERT_EQ(reads_, 1);
  ASSERT_EQ(timers.taken.size(), 3u);
  const auto window = timers.taken[2];
  const int postsBeforeStop = executor.posts;

  refresher_->stop();
  debounce();
  window();
  EXPECT_EQ(executor.posts, postsBeforeStop);
  advance(120s);
  EXPECT_EQ(reads_, 1);
  EXPECT_TRUE(events_.empty());
}

TEST_F(RefresherTest, EvaluateNowSkipsDebounceAndWindow) {
  inventory_ = lan("192.168.1.30");
  make({"192.168.1.20"});
  refresher_->evaluateNow();
  EXPECT_EQ(reads_, 1);
  EXPECT_EQ(events_.size(), 2u);
  EXPECT_EQ(rebuildTimes_, std::vector<Date>{start_});
}

TEST_F(RefresherTest, AReleasedRefresherLeavesNothingRunning) {
  inventory_ = lan("192.168.1.30");
  make({"192.168.1.20"});
  refresher_->start();
  refresher_.reset();
  advance(200s);
  EXPECT_EQ(reads_, 0);
}

TEST(RefresherHosts, ListsTheInventoryHostsAsTheyAre) {
  EXPECT_TRUE(TLSCertificateRefresher::tlsSubjectAlternativeHosts(std::nullopt).empty());
  Inventory full{"192.168.1.20", "192.168.1.20", "100.70.1.2", "Desk.tail.ts.net.", PreferredRoute::lan};
  EXPECT_EQ(TLSCertificateRefresher::tlsSubjectAlternativeHosts(full),
            (std::vector<std::string>{"192.168.1.20", "192.168.1.20", "100.70.1.2", "Desk.tail.ts.net."}));
  Inventory vpnOnly{"100.70.1.2", std::nullopt, "100.70.1.2", std::nullopt, PreferredRoute::tailscale};
  EXPECT_EQ(TLSCertificateRefresher::tlsSubjectAlternativeHosts(vpnOnly),
            (std::vector<std::string>{"100.70.1.2", "100.70.1.2"}));
  EXPECT_EQ(TLSCertificateRefresher::normalize({" Desk.Local.. ", "", "..", "10.0.0.1", "10.0.0.1"}),
            (std::vector<std::string>{"desk.local", "10.0.0.1", "10.0.0.1"}));
}

}  // namespace
}  // namespace qmz
