#include "host/RetryBackoff.hpp"

#include <algorithm>
#include <utility>

namespace qmz {

RetryBackoff::RetryBackoff(Scheduler& scheduler, Executor& executor, Delays delays)
    : scheduler_(scheduler), delays_(delays), shared_(std::make_shared<Shared>()) {
  shared_->executor = &executor;
  shared_->next = delays.first;
}

RetryBackoff::~RetryBackoff() {
  {
    // A timer that is running has posted once we hold the lock; any later
    // one finds no executor.
    std::lock_guard lock(shared_->mutex);
    shared_->executor = nullptr;
  }
  reset();
}

Scheduler::Duration RetryBackoff::arm(std::function<void()> attempt) {
  std::uint64_t generation = 0;
  Scheduler::Duration delay{};
  {
    std::lock_guard lock(shared_->mutex);
    generation = ++shared_->generation;
    delay = shared_->next;
    shared_->next = std::min(shared_->next * 2, delays_.longest);
  }
  TimerHandle timer = scheduler_.schedule(
      delay, [weak = std::weak_ptr<Shared>(shared_), generation, attempt = std::move(attempt)] {
        auto shared = weak.lock();
        if (!shared) return;
        std::lock_guard lock(shared->mutex);
        if (shared->executor && shared->generation == generation) shared->executor->post(attempt);
      });
  TimerHandle dropped;
  {
    std::lock_guard lock(shared_->mutex);
    // A reset or a newer arm meanwhile wins: this timer is then not kept.
    dropped = generation == shared_->generation ? std::exchange(shared_->timer, timer) : timer;
  }
  dropped.cancel();
  return delay;
}

void RetryBackoff::reset() {
  TimerHandle timer;
  {
    std::lock_guard lock(shared_->mutex);
    ++shared_->generation;
    shared_->next = delays_.first;
    timer = std::exchange(shared_->timer, TimerHandle());
  }
  timer.cancel();
}

}  // namespace qmz
