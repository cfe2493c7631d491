#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace qmz {

/// One scheduled task, shared between a scheduler and the task's handle.
/// Internal to schedulers; users hold a `TimerHandle`.
class TimerEntry {
 public:
  explicit TimerEntry(std::function<void()> task) : task_(std::move(task)) {}

  /// Hands out the task unless it was cancelled; at most once.
  std::function<void()> take();
  void cancel();
  bool cancelled() const;

 private:
  mutable std::mutex mutex_;
  std::function<void()> task_;  // empty once taken or cancelled
  bool cancelled_ = false;      // set by cancel()
};

/// Cancels a scheduled task. Copies refer to the same task; dropping every
/// handle does not cancel it.
class TimerHandle {
 public:
  TimerHandle() = default;
  explicit TimerHandle(std::shared_ptr<TimerEntry> entry) : entry_(std::move(entry)) {}

  /// Keeps the task from starting; a task already running finishes. Releases
  /// what the task captured. Idempotent; a no-op on an empty handle.
  void cancel() const {
    if (entry_) entry_->cancel();
  }
  bool cancelled() const { return entry_ && entry_->cancelled(); }

 private:
  std::shared_ptr<TimerEntry> entry_;  // shared with the scheduler's table
};

/// Runs tasks after a delay. Delays are measured on a monotonic clock, so a
/// change of the wall clock does not stretch or shorten them.
class Scheduler {
 public:
  using Duration = std::chrono::nanoseconds;

  virtual ~Scheduler() = default;

  /// Runs `task` once `after` has passed (at once for zero or negative
  /// delays). Tasks run on the scheduler's thread and should be short: post
  /// long work to an executor. Tasks due at the same moment run in the order
  /// they were scheduled.
  virtual TimerHandle schedule(Duration after, std::function<void()> task) = 0;
};

}  // namespace qmz
