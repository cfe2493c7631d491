#include "base/TimerScheduler.hpp"

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <map>
#include <thread>
#include <utility>

#include "base/LogText.hpp"
#include "base/ThreadName.hpp"

namespace qmz {

using SteadyTime = std::chrono::steady_clock::time_point;

struct TimerScheduler::State {
  std::mutex mutex;
  std::condition_variable wake;
  // Pending tasks by due time, then by scheduling order.
  std::map<std::pair<SteadyTime, std::uint64_t>, std::shared_ptr<TimerEntry>> pending;
  std::uint64_t nextSequence = 0;  // tie-breaker for equal due times
  bool stopping = false;           // set once by the destructor
  std::thread thread;
};

TimerScheduler::TimerScheduler(std::string threadName) : state_(std::make_shared<State>()) {
  state_->thread = std::thread([state = state_, name = std::move(threadName)] {
    setCurrentThreadName(name);
    std::unique_lock lock(state->mutex);
    while (!state->stopping) {
      if (state->pending.empty()) {
        state->wake.wait(lock);
        continue;
      }
      auto first = state->pending.begin();
      if (std::chrono::steady_clock::now() < first->first.first) {
        state->wake.wait_until(lock, first->first.first);
        continue;  // something earlier may have been scheduled meanwhile
      }
      std::shared_ptr<TimerEntry> entry = std::move(first->second);
      state->pending.erase(first);
      lock.unlock();
      if (std::function<void()> task = entry->take()) {
        try {
          task();
        } catch (const std::exception& e) {
          std::fprintf(stderr, "[Timer] task threw: %s\n", escapeForLog(e.what()).c_str());
        } catch (...) {
          std::fprintf(stderr, "[Timer] task threw\n");
        }
      }
      entry.reset();
      lock.lock();
    }
  });
}

TimerScheduler::~TimerScheduler() {
  std::map<std::pair<SteadyTime, std::uint64_t>, std::shared_ptr<TimerEntry>> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    dropped.swap(state_->pending);
  }
  state_->wake.notify_all();
  if (state_->thread.get_id() == std::this_thread::get_id()) {
    state_->thread.detach();
  } else {
    state_->thread.join();
  }
}

TimerHandle TimerScheduler::schedule(Duration after, std::function<void()> task) {
  auto entry = std::make_shared<TimerEntry>(std::move(task));
  SteadyTime due = std::chrono::steady_clock::now() + std::max(after, Duration::zero());
  // The task may run, and destroy this scheduler, before we notify: hold the
  // state ourselves rather than reading it through `this` after the unlock.
  const std::shared_ptr<State> state = state_;
  {
    std::lock_guard lock(state->mutex);
    if (state->stopping) return TimerHandle(entry);
    state->pending.emplace(std::make_pair(due, state->nextSequence++), entry);
  }
  state->wake.notify_one();
  return TimerHandle(entry);
}

}  // namespace qmz
