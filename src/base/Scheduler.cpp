#include "base/Scheduler.hpp"

namespace qmz {

std::function<void()> TimerEntry::take() {
  std::lock_guard lock(mutex_);
  if (cancelled_) return {};
  return std::move(task_);
}

void TimerEntry::cancel() {
  std::function<void()> released;
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    released.swap(task_);
  }
  // Captures are destroyed here, outside the lock.
}

bool TimerEntry::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

}  // namespace qmz
