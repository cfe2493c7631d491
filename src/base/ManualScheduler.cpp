/*
 * Runs scheduled tasks only when a test calls runReady or advance, and only on the calling thread.
 * Entries wait in a map ordered by due time, then by a sequence number. takeDue removes one entry
 * at a time under the mutex, and each task runs with the lock released, so a running task may
 * schedule or post more work.
 */
#include "base/ManualScheduler.hpp"

#include <algorithm>

namespace qmz {

TimerHandle ManualScheduler::schedule(Duration after, std::function<void()> task) {
  auto entry = std::make_shared<TimerEntry>(std::move(task));
  // A negative delay is clamped to zero, so no task is ever due before the current time.
  Date due = clock_.now() + std::chrono::duration_cast<Date::duration>(std::max(after, Duration::zero()));
  std::lock_guard lock(mutex_);
  // The sequence number breaks ties: two tasks due at the same time run in the order they were
  // scheduled.
  pending_.emplace(Key{due, nextSequence_++}, entry);
  return TimerHandle(entry);
}

void ManualScheduler::post(std::function<void()> task) { schedule(Duration::zero(), std::move(task)); }

std::shared_ptr<TimerEntry> ManualScheduler::takeDue(Date limit) {
  std::lock_guard lock(mutex_);
  if (pending_.empty() || pending_.begin()->first.first > limit) return nullptr;
  auto entry = std::move(pending_.begin()->second);
  pending_.erase(pending_.begin());
  return entry;
}

std::size_t ManualScheduler::runReady() {
  std::size_t ran = 0;
  while (auto entry = takeDue(clock_.now())) {
    // A cancelled entry hands out an empty function; it is dropped without being counted.
    if (auto task = entry->take()) {
      task();
      ++ran;
    }
  }
  return ran;
}

std::size_t ManualScheduler::advance(Duration by) {
  const Date end = clock_.now() + std::chrono::duration_cast<Date::duration>(by);
  std::size_t ran = runReady();
  for (;;) {
    Date next;
    {
      std::lock_guard lock(mutex_);
      if (pending_.empty() || pending_.begin()->first.first > end) break;
      next = pending_.begin()->first.first;
    }
    // The clock steps to each due time in turn, so every task sees the time it was due. Example:
    // at time 0, advance(10ms) with tasks due at 3ms and 7ms sets the clock to 3, runs, sets it to
    // 7, runs, then sets it to 10.
    if (next > clock_.now()) clock_.set(next);
    ran += runReady();
  }
  // This guard keeps the clock from moving backward.
  if (end > clock_.now()) clock_.set(end);
  return ran + runReady();
}

std::size_t ManualScheduler::pendingCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(pending_.begin(), pending_.end(),
                                                [](const auto& item) { return !item.second->cancelled(); }));
}

}  // namespace qmz
