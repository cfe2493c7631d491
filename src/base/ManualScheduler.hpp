#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "base/Clock.hpp"
#include "base/Executor.hpp"
#include "base/Scheduler.hpp"

namespace qmz {

/// A scheduler and executor for tests: nothing runs until the test says so,
/// and time is a `ManualClock` that only the test moves. Tasks run on the
/// calling thread of `runReady()` or `advance()`, in due order; a task that
/// throws propagates out of those calls so the test sees it.
class ManualScheduler final : public Scheduler, public Executor {
 public:
  explicit ManualScheduler(ManualClock& clock) : clock_(clock) {}

  ManualScheduler(const ManualScheduler&) = delete;
  ManualScheduler& operator=(const ManualScheduler&) = delete;

  /// Due at the clock's current time plus `after`.
  TimerHandle schedule(Duration after, std::function<void()> task) override;
  /// Due now; runs at the next `runReady()` or `advance()`.
  void post(std::function<void()> task) override;

  /// Runs every task due by the clock's current time, including those that
  /// become due while running, until none is left. Returns how many ran.
  std::size_t runReady();

  /// Moves the clock forward by `by` in steps: to each pending due time in
  /// turn, running what is due there, and finally to the end, where it runs
  /// what is ready. Returns how many tasks ran.
  std::size_t advance(Duration by);

  /// Tasks scheduled or posted and not yet run or cancelled.
  std::size_t pendingCount() const;

 private:
  using Key = std::pair<Date, std::uint64_t>;

  /// Takes the earliest entry due at or before `limit`, if any.
  std::shared_ptr<TimerEntry> takeDue(Date limit);

  ManualClock& clock_;                                   // the time tests move
  mutable std::mutex mutex_;                             // guards the two fields below
  std::map<Key, std::shared_ptr<TimerEntry>> pending_;   // by due time, then order
  std::uint64_t nextSequence_ = 0;                       // tie-breaker for equal due times
};

}  // namespace qmz
