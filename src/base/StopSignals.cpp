/*
 * Runs one process-wide watcher whose own thread takes the stop signals with sigwait and, on the
 * first stop signal or a call to request(), runs the registered actions in handle order. One mutex
 * guards all state. The condition variable wakes awaitRequest once requested_ is set, and wakes
 * remove each time a running action finishes. end() wakes the thread with a signal of its own and
 * joins it.
 */
#include "base/StopSignals.hpp"

#include <pthread.h>
#include <signal.h>

#include <vector>

#include "base/ThreadName.hpp"

namespace qmz {

namespace {

/// Wakes the watching thread for its end; blocked there, and sent to it alone.
constexpr int wakeSignal = SIGUSR2;

}  // namespace

StopSignals& StopSignals::process() {
  // The watcher is never deleted, so no destructor meets a still-joinable thread at exit.
  static StopSignals* const watcher = new StopSignals();  // lives until the process ends
  return *watcher;
}

void StopSignals::watch() {
  std::lock_guard lock(mutex_);
  // A second call while the thread runs does nothing; after end() has joined it, ending_ is reset
  // so a new thread can start.
  if (watcher_.joinable()) return;
  ending_ = false;
  // The new thread takes this mask: the wake signal stays blocked there
  // from its first moment, so a wake sent early waits for its sigwait.
  sigset_t wake;
  sigemptyset(&wake);
  sigaddset(&wake, wakeSignal);
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &wake, &before);
  watcher_ = std::thread([this] { run(); });
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void StopSignals::end() {
  std::thread watcher;
  {
    std::lock_guard lock(mutex_);
    if (!watcher_.joinable()) return;
    // ending_ is set before the wake signal, so run(), once sigwait returns that signal, sees it
    // at the top of its loop and returns.
    ending_ = true;
    ::pthread_kill(watcher_.native_handle(), wakeSignal);
    // The thread is moved out under the lock and joined outside it, because run() takes mutex_ to
    // read ending_.
    watcher = std::move(watcher_);
  }
  watcher.join();
}

void StopSignals::run() {
  setCurrentThreadName("qmz.signals");
  sigset_t signals = stopSignalSet();
  sigaddset(&signals, wakeSignal);
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (ending_) return;
    }
    int received = 0;
    if (sigwait(&signals, &received) != 0) continue;
    // The wake signal is consumed without running any action.
    if (received != wakeSignal) stopRequested();
  }
}

bool StopSignals::requested() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

void StopSignals::request() { stopRequested(); }

bool StopSignals::awaitRequest(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return changed_.wait_until(lock, deadline, [this] { return requested_; });
}

void StopSignals::stopRequested() {
  std::vector<std::uint64_t> handles;
  {
    std::lock_guard lock(mutex_);
    // The handles are copied under the lock, and each action runs with the lock released, so an
    // action may call requested() or onStop() without deadlock.
    if (requested_) return;  // a second signal changes nothing
    requested_ = true;
    for (const auto& [handle, action] : actions_) handles.push_back(handle);
  }
  changed_.notify_all();
  for (const auto handle : handles) {
    std::function<void()> action;
    {
      std::lock_guard lock(mutex_);
      auto found = actions_.find(handle);
      if (found == actions_.end()) continue;  // removed meanwhile
      action = found->second;
      // These let remove() wait for this action, or skip the wait when it is called from the same
      // thread.
      running_ = handle;
      runningOn_ = std::this_thread::get_id();
    }
    action();
    {
      std::lock_guard lock(mutex_);
      running_ = 0;
    }
    changed_.notify_all();
  }
}

std::uint64_t StopSignals::onStop(std::function<void()> action, bool first) {
  std::uint64_t handle = 0;
  {
    std::lock_guard lock(mutex_);
    // Adding A, then B first, then C first gives 2^62, 2^62−1 and 2^62−2, so the map runs C, B, A.
    handle = first ? nextFirstHandle_-- : nextHandle_++;
    if (!requested_) {
      actions_.emplace(handle, std::move(action));
      return handle;
    }
  }
  // After a stop, the action is not stored and runs outside the lock.
  action();
  return handle;
}

void StopSignals::remove(std::uint64_t handle) {
  std::unique_lock lock(mutex_);
  actions_.erase(handle);
  // Waiting here from inside the action would never end, because running_ clears only after the
  // action returns.
  if (running_ == handle && runningOn_ == std::this_thread::get_id()) return;
  changed_.wait(lock, [&] { return running_ != handle; });
}

}  // namespace qmz
