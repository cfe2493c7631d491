/*
 * Checks that RebuildSerializer::run lets one operation run at a time, in the order callers reach
 * it, and that pendingCount counts callers still inside run, whether running or waiting, since it
 * is 1 while the first operation is blocked and 0 once all have returned. A throwing operation
 * passes its exception to its own caller and leaves the serializer free for the next run.
 */
#include "host/RebuildSerializer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qmz {
namespace {

// Spins until at least `count` callers are inside run, which lets the test start each thread only
// after the one before it has arrived.
void waitForPending(const RebuildSerializer& serializer, std::uint64_t count) {
  while (serializer.pendingCount() < count) std::this_thread::yield();
}

TEST(RebuildSerializerTest, OperationsRunOneAtATimeInArrivalOrder) {
  RebuildSerializer serializer;
  std::mutex mutex;
  std::vector<std::string> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::promise<void> releaseFirst;
  std::shared_future<void> release = releaseFirst.get_future().share();

  auto operation = [&](const std::string& name, bool block) {
    return [&, name, block] {
      // fetch_add returns the count before this operation joined, so anything but 0 means another
      // operation was running at the same time.
      if (running.fetch_add(1) != 0) overlapped = true;
      if (block) release.wait();
      {
        std::lock_guard lock(mutex);
        order.push_back(name);
      }
      running.fetch_sub(1);
    };
  };

  // Waiting for the pending count between thread starts fixes the arrival order; without it the
  // second or third thread could reach run before the first.
  std::thread first([&] { serializer.run(operation("first", true)); });
  waitForPending(serializer, 1);
  std::thread second([&] { serializer.run(operation("second", false)); });
  waitForPending(serializer, 2);
  std::thread third([&] { serializer.run(operation("third", false)); });
  waitForPending(serializer, 3);

  // Only now can the first operation finish; if run did not serialize, the second and third would
  // already have pushed their names and set overlapped.
  releaseFirst.set_value();
  first.join();
  second.join();
  third.join();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(serializer.pendingCount(), 0u);
}

TEST(RebuildSerializerTest, AFailingOperationReachesItsCallerAndLetsTheNextOneRun) {
  RebuildSerializer serializer;
  // The exception comes out of run to its caller, and the run after it still executes, so a
  // failure does not leave the serializer held.
  EXPECT_THROW(serializer.run([] { throw std::runtime_error("bind failed"); }), std::runtime_error);
  bool ran = false;
  serializer.run([&] { ran = true; });
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace qmz
