/*
 * Checks that a serial executor runs posted tasks one at a time in posting order, on a thread
 * carrying the name it was given, and keeps running after a task throws. It also checks that the
 * executor can be destroyed when its own task releases the last reference to it. Results come back
 * through promises, so the test thread blocks until the executor reaches the marked task.
 */
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/SerialExecutor.hpp"

namespace qmz {
namespace {

TEST(SerialExecutorTest, RunsTasksInPostingOrderOnItsNamedThreadAndSurvivesThrows) {
  SerialExecutor executor("qmz.test-serial");
  auto order = std::make_shared<std::vector<int>>();
  std::promise<std::string> done;
  for (int i = 0; i < 100; ++i) {
    executor.post([order, i] { order->push_back(i); });
    if (i == 50) executor.post([] { throw std::runtime_error("boom"); });
  }
  // This task is posted last and tasks run in order, so once its future resolves all hundred
  // pushes have already run, and order can be read without a lock.
  executor.post([&done, &executor] {
    char name[16] = {};
    // Sixteen bytes is the Linux limit for thread names, terminator included; "qmz.test-serial"
    // uses fifteen.
    pthread_getname_np(pthread_self(), name, sizeof name);
    done.set_value(executor.isCurrent() ? name : "not current");
  });
  EXPECT_EQ(done.get_future().get(), "qmz.test-serial");
  ASSERT_EQ(order->size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ((*order)[static_cast<std::size_t>(i)], i);
  EXPECT_FALSE(executor.isCurrent());
}

TEST(SerialExecutorTest, MayBeDestroyedFromItsOwnTask) {
  auto executor = std::make_shared<SerialExecutor>("qmz.test-self");
  std::promise<void> destroyed;
  auto* raw = executor.get();
  // raw is taken before the lambda's capture moves the only shared_ptr into the task, so the
  // executor lives exactly as long as that task holds it.
  raw->post([owner = std::move(executor), &destroyed]() mutable {
    owner.reset();  // last reference: the destructor runs on the executor's own thread
    destroyed.set_value();
  });
  // The bounded wait makes a destructor that never returns on its own thread fail the test instead
  // of hanging the run.
  EXPECT_EQ(destroyed.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace qmz
