/*
 * Tests the two schedulers. ManualScheduler runs tasks only as the test steps a ManualClock, in
 * due order with ties in scheduling order, and a cancelled task is dropped at once. TimerScheduler
 * runs due tasks on its own thread, wakes early for an earlier task, may be freed by its own task,
 * and drops undue tasks when destroyed.
 */
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/ManualScheduler.hpp"
#include "base/TimerScheduler.hpp"

namespace qmz {
namespace {

using namespace std::chrono_literals;

TEST(ManualSchedulerTest, RunsTasksInDueOrderAndStepsTheClockToEach) {
  ManualClock clock;
  const Date start = clock.now();
  ManualScheduler scheduler(clock);
  std::vector<std::pair<std::string, Date::duration>> ran;
  auto note = [&](std::string name) {
    // The name is copied into the task, while ran and clock are read by reference when it runs.
    return [&, name] { ran.emplace_back(name, clock.now() - start); };
  };
  scheduler.schedule(3s, note("c"));
  scheduler.schedule(1s, note("a1"));
  scheduler.schedule(1s, note("a2"));  // same due time: scheduling order
  scheduler.post(note("now"));
  scheduler.schedule(2s, [&] {
    ran.emplace_back("b", clock.now() - start);
    scheduler.schedule(500ms, note("b+0.5"));  // scheduled from a task, due inside the window
  });

  // Within 2500 ms run now, a1, a2, b and b+0.5 (which b scheduled for 2 s plus 500 ms), so five;
  // the next second adds only c at 3 s.
  EXPECT_EQ(scheduler.advance(2500ms), 5u);
  EXPECT_EQ(clock.now() - start, 2500ms);
  EXPECT_EQ(scheduler.advance(1s), 1u);

  std::vector<std::pair<std::string, Date::duration>> expected{
      {"now", 0s}, {"a1", 1s}, {"a2", 1s}, {"b", 2s}, {"b+0.5", 2500ms}, {"c", 3s}};
  EXPECT_EQ(ran, expected);
  EXPECT_EQ(scheduler.pendingCount(), 0u);
}

TEST(ManualSchedulerTest, NothingRunsBeforeItIsDueOrAfterCancel) {
  ManualClock clock;
  ManualScheduler scheduler(clock);
  int runs = 0;
  auto owned = std::make_shared<int>(1);
  scheduler.schedule(5s, [&runs] { ++runs; });
  TimerHandle cancelled = scheduler.schedule(1s, [&runs, owned] { ++runs; });
  // Nothing is due at the starting time, so no task runs.
  EXPECT_EQ(scheduler.runReady(), 0u);

  cancelled.cancel();
  cancelled.cancel();  // idempotent
  EXPECT_TRUE(cancelled.cancelled());
  // A count of one means the task's copy of owned was destroyed by cancel.
  EXPECT_EQ(owned.use_count(), 1) << "cancel releases what the task captured";
  EXPECT_EQ(scheduler.pendingCount(), 1u);

  scheduler.advance(4999ms);
  EXPECT_EQ(runs, 0);
  // 4999 ms falls one millisecond short of 5 s; the next millisecond runs the task.
  scheduler.advance(1ms);
  EXPECT_EQ(runs, 1);
}

TEST(TimerSchedulerTest, RunsDueTasksInOrderOnItsNamedThread) {
  TimerScheduler scheduler("qmz.test-timer");
  std::promise<std::vector<std::string>> done;
  auto order = std::make_shared<std::vector<std::string>>();
  scheduler.schedule(0s, [order] { order->push_back("first"); });
  // A negative delay counts as due now and keeps scheduling order, behind first.
  scheduler.schedule(-1s, [order] { order->push_back("second"); });  // negative: due now, after "first"
  scheduler.schedule(1ms, [order, &done] {
    char name[16] = {};
    // Thread names fit 16 bytes with the terminator; qmz.test-timer needs 15.
    pthread_getname_np(pthread_self(), name, sizeof name);
    order->push_back(name);
    done.set_value(*order);
  });
  auto result = done.get_future().get();
  EXPECT_EQ(result, (std::vector<std::string>{"first", "second", "qmz.test-timer"}));
}

TEST(TimerSchedulerTest, AnEarlierTaskWakesTheThreadFromALongerWait) {
  TimerScheduler scheduler;
  scheduler.schedule(1h, [] {});
  std::promise<void> ran;
  scheduler.schedule(1ms, [&ran] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(30s), std::future_status::ready);
}

TEST(TimerSchedulerTest, MayBeDestroyedFromATaskThatRunsWhileItIsBeingScheduled) {
  // The task may run, and free the scheduler, before schedule() has returned.
  for (int round = 0; round < 200; ++round) {
    auto scheduler = std::make_shared<TimerScheduler>("qmz.test-self");
    std::promise<void> destroyed;
    auto* raw = scheduler.get();
    // The task holds the only owning pointer, so the call goes through raw rather than the
    // moved-from scheduler.
    raw->schedule(0s, [owner = std::move(scheduler), &destroyed]() mutable {
      owner.reset();
      destroyed.set_value();
    });
    ASSERT_EQ(destroyed.get_future().wait_for(30s), std::future_status::ready);
  }
}

TEST(TimerSchedulerTest, CancelledAndUndueTasksNeverRun) {
  auto owned = std::make_shared<int>(1);
  {
    TimerScheduler scheduler;
    TimerHandle handle = scheduler.schedule(1h, [owned] { ADD_FAILURE() << "cancelled task ran"; });
    scheduler.schedule(1h, [owned] { ADD_FAILURE() << "task ran before it was due"; });
    handle.cancel();
    // Two owners remain, the test and the undue task; the cancelled task's copy is gone.
    EXPECT_EQ(owned.use_count(), 2);
  }
  EXPECT_EQ(owned.use_count(), 1) << "destruction drops tasks that were not due";
}

}  // namespace
}  // namespace qmz
