#include "base/TimerScheduler.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <stdexcept>
#include <thread>
#include <utility>

#include "base/LogText.hpp"
#include "base/ThreadName.hpp"

namespace qmz {

namespace {

using BootTime = std::chrono::nanoseconds;  // since boot, suspended time included

BootTime bootTimeNow() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return std::chrono::seconds{now.tv_sec} + std::chrono::nanoseconds{now.tv_nsec};
}

int checked(int fd, const char* what) {
  if (fd < 0) throw std::runtime_error(std::string("TimerScheduler: ") + what + ": " + std::strerror(errno));
  return fd;
}

}  // namespace

struct TimerScheduler::State {
  State()
      : timer(checked(::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK), "timerfd_create")),
        wakeup(checked(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), "eventfd")) {}
  ~State() {
    ::close(timer);
    ::close(wakeup);
  }

  /// Makes the thread look at the table again.
  void wake() const {
    const std::uint64_t one = 1;
    (void)!::write(wakeup, &one, sizeof one);
  }
  /// Arms the kernel timer for an absolute boot-clock time (zero disarms).
  void arm(BootTime due) const {
    itimerspec timerValue{};
    if (due > BootTime::zero()) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(due);
      timerValue.it_value.tv_sec = static_cast<time_t>(seconds.count());
      timerValue.it_value.tv_nsec = static_cast<long>((due - seconds).count());
    }
    ::timerfd_settime(timer, TFD_TIMER_ABSTIME, &timerValue, nullptr);
  }
  /// Sleeps until the timer fires or someone wakes us, then clears both.
  void sleep() const {
    pollfd fds[2] = {{timer, POLLIN, 0}, {wakeup, POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    std::uint64_t count = 0;
    (void)!::read(timer, &count, sizeof count);
    (void)!::read(wakeup, &count, sizeof count);
  }

  const int timer;   // timerfd on the boot clock: fires at the earliest due time
  const int wakeup;  // eventfd: a new task or the stop request
  std::mutex mutex;
  // Pending tasks by due time, then by scheduling order.
  std::map<std::pair<BootTime, std::uint64_t>, std::shared_ptr<TimerEntry>> pending;
  std::uint64_t nextSequence = 0;  // tie-breaker for equal due times
  bool stopping = false;           // set once by the destructor
  std::thread thread;
};

TimerScheduler::TimerScheduler(std::string threadName) : state_(std::make_shared<State>()) {
  state_->thread = std::thread([state = state_, name = std::move(threadName)] {
    setCurrentThreadName(name);
    std::unique_lock lock(state->mutex);
    while (!state->stopping) {
      auto first = state->pending.begin();
      if (first == state->pending.end() || bootTimeNow() < first->first.first) {
        const BootTime due = first == state->pending.end() ? BootTime::zero() : first->first.first;
        lock.unlock();
        // A task scheduled after the unlock has written the eventfd, so the
        // sleep returns at once and the table is looked at again.
        state->arm(due);
        state->sleep();
        lock.lock();
        continue;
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
  std::map<std::pair<BootTime, std::uint64_t>, std::shared_ptr<TimerEntry>> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    dropped.swap(state_->pending);
  }
  state_->wake();
  if (state_->thread.get_id() == std::this_thread::get_id()) {
    state_->thread.detach();
  } else {
    state_->thread.join();
  }
}

TimerHandle TimerScheduler::schedule(Duration after, std::function<void()> task) {
  auto entry = std::make_shared<TimerEntry>(std::move(task));
  const BootTime due = bootTimeNow() + std::max(after, Duration::zero());
  // The task may run, and destroy this scheduler, before we wake the thread:
  // hold the state ourselves rather than reading it through `this`.
  const std::shared_ptr<State> state = state_;
  {
    std::lock_guard lock(state->mutex);
    if (state->stopping) return TimerHandle(entry);
    state->pending.emplace(std::make_pair(due, state->nextSequence++), entry);
  }
  state->wake();
  return TimerHandle(entry);
}

}  // namespace qmz
