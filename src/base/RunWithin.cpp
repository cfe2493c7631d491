#include "base/RunWithin.hpp"

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "base/ThreadName.hpp"

namespace qmz {

bool runWithin(std::chrono::milliseconds limit, std::string_view threadName, std::function<void()> work) {
  auto finished = std::make_shared<std::promise<void>>();
  std::future<void> result = finished->get_future();
  std::thread thread([name = std::string(threadName), work = std::move(work), finished]() mutable {
    setCurrentThreadName(name);
    try {
      work();
      // What the work held goes before the wait ends: the caller counts on
      // it being gone when this returns true.
      work = nullptr;
      finished->set_value();
    } catch (...) {
      work = nullptr;
      finished->set_exception(std::current_exception());
    }
  });
  if (result.wait_for(limit) != std::future_status::ready) {
    thread.detach();
    return false;
  }
  thread.join();
  result.get();
  return true;
}

}  // namespace qmz
