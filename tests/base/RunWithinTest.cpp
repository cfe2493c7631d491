// Work waited for at most a limit: joined when it returns in time, left
// running on its own when it does not.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "base/RunWithin.hpp"

namespace qmz {
namespace {

using namespace std::chrono_literals;

TEST(RunWithinTest, WorkThatReturnsInTimeIsJoinedWithWhatItHeldGone) {
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  std::thread::id ranOn;
  EXPECT_TRUE(runWithin(60s, "qmz.test", [held = std::move(held), &ranOn] { ranOn = std::this_thread::get_id(); }));
  EXPECT_NE(ranOn, std::this_thread::get_id());
  EXPECT_TRUE(watch.expired()) << "what the work held goes before the wait ends";
}

TEST(RunWithinTest, AnErrorOfTheWorkReachesTheCaller) {
  EXPECT_THROW(runWithin(60s, "qmz.test", [] { throw std::runtime_error("stop failed"); }), std::runtime_error);
}

TEST(RunWithinTest, WorkThatOutlivesTheLimitIsLeftRunningOnItsOwn) {
  auto release = std::make_shared<std::promise<void>>();
  auto ended = std::make_shared<std::promise<void>>();
  std::shared_future<void> go = release->get_future().share();
  EXPECT_FALSE(runWithin(20ms, "qmz.test", [go, ended] {
    go.wait();
    ended->set_value();
  }));
  // Still running, and still able to finish with what it owns.
  release->set_value();
  EXPECT_EQ(ended->get_future().wait_for(60s), std::future_status::ready);
}

}  // namespace
}  // namespace qmz
