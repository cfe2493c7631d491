/*
 * Exercises WorkerPool: inline running with zero threads, tasks on different threads not blocking
 * each other, delivery of tasks submitted from several threads at once, and stop() with and
 * without a time bound. Each threaded test synchronises with the pool through a mutex and
 * condition variable of its own and waits with a timeout, so a hang shows up as a failed
 * expectation rather than a stuck run.
 */
#include "http/WorkerPool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qmz {
namespace {

using namespace std::chrono_literals;

// A pool without threads (for single-threaded harnesses) runs each task
// inside submit() on the caller's thread, and nothing once stopped.
TEST(WorkerPool, WithoutThreadsTasksRunInSubmitUntilStopped) {
  WorkerPool pool(0, "qmz.test.work");
  std::thread::id ranOn;
  pool.submit([&] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  // stop() returns true here; the bounded-stop test below shows it returning false while a task is
  // still running.
  EXPECT_TRUE(pool.stop());
  bool ran = false;
  pool.submit([&] { ran = true; });
  EXPECT_FALSE(ran);
}

// With two threads, the second task must run while the first is parked on the condition variable;
// twenty rounds give a scheduling fault several chances to appear.
TEST(WorkerPool, ABlockingTaskDoesNotHoldBackTheNextOne) {
  WorkerPool pool(2, "test.work");
  std::mutex mutex;
  std::condition_variable changed;
  for (int round = 0; round < 20; ++round) {
    bool release = false;
    bool firstDone = false;
    bool secondRan = false;
    pool.submit([&] {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return release; });
      firstDone = true;
      changed.notify_all();
    });
    pool.submit([&] {
      std::lock_guard lock(mutex);
      secondRan = true;
      changed.notify_all();
    });
    // The test thread holds the mutex, and wait_for releases it while waiting so the second task
    // can set secondRan.
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, 5s, [&] { return secondRan; })) << "round " << round;
    // The first task is released only after the second is seen, so a pool that ran tasks strictly
    // one after another would time out at the first wait.
    release = true;
    changed.notify_all();
    // Waiting for firstDone makes sure each round's tasks have finished before that round's flags,
    // captured by reference, go out of scope.
    ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return firstDone; }));
  }
}

// 4 producers times 2500 submissions should give exactly 10000 increments.
TEST(WorkerPool, RunsEverythingSubmittedFromManyThreadsAndStopsCleanly) {
  std::atomic<int> ran{0};
  {
    WorkerPool pool(3, "test.work");
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
      producers.emplace_back([&] {
        for (int i = 0; i < 2500; ++i) pool.submit([&] { ran.fetch_add(1); });
      });
    }
    for (auto& t : producers) t.join();
    std::mutex mutex;
    std::condition_variable done;
    bool last = false;
    // The count is only checked after stop(), so stop is expected to let every increment already
    // queued run to completion.
    pool.submit([&] {
      std::lock_guard lock(mutex);
      last = true;
      done.notify_all();
    });
    std::unique_lock lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, 10s, [&] { return last; }));
    lock.unlock();
    pool.stop();
    // If submit still ran tasks after stop, the 1000000 would show up in the final count.
    pool.submit([&] { ran.fetch_add(1000000); });  // dropped after stop
  }
  EXPECT_EQ(ran.load(), 10000);
}

TEST(WorkerPool, ABoundedStopLeavesAStuckTaskToFinishOnItsOwn) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool release = false;
    bool finished = false;
  };
  // The Gate is shared with the task, so it stays alive for whichever ends last, the stuck task or
  // the test.
  auto gate = std::make_shared<Gate>();
  auto pool = std::make_unique<WorkerPool>(2, "test.work");
  pool->submit([gate] {
    std::unique_lock lock(gate->mutex);
    gate->entered = true;
    gate->changed.notify_all();
    gate->changed.wait(lock, [&] { return gate->release; });
    gate->finished = true;
    gate->changed.notify_all();
  });
  std::unique_lock lock(gate->mutex);
  ASSERT_TRUE(gate->changed.wait_for(lock, 5s, [&] { return gate->entered; }));
  lock.unlock();
  // The task has entered and is blocked, so a 50 ms bounded stop gives up and returns false.
  EXPECT_FALSE(pool->stop(50ms));
  pool.reset();  // does not wait again
  lock.lock();
  // The task is released only after the pool is destroyed, which shows it still runs to its end on
  // its own.
  gate->release = true;
  gate->changed.notify_all();
  EXPECT_TRUE(gate->changed.wait_for(lock, 5s, [&] { return gate->finished; }));
}

}  // namespace
}  // namespace qmz
