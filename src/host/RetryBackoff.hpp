#pragma once

// Tries something again after it failed, waiting longer each time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/Executor.hpp"
#include "base/Scheduler.hpp"

namespace qmz {

/// Hands an attempt to an executor after a delay that starts at `first` and
/// doubles with every attempt armed, up to `longest`. The timer only posts
/// the attempt (which may block); the attempt decides whether to arm the
/// next one or reset. Thread-safe.
class RetryBackoff {
 public:
  struct Delays {
    Scheduler::Duration first = std::chrono::seconds(2);
    Scheduler::Duration longest = std::chrono::seconds(60);
  };

  /// Both must outlive this object.
  RetryBackoff(Scheduler& scheduler, Executor& executor, Delays delays);
  RetryBackoff(Scheduler& scheduler, Executor& executor) : RetryBackoff(scheduler, executor, Delays{}) {}
  /// Cancels an armed attempt; no timer of this object posts anything once
  /// this returns.
  ~RetryBackoff();
  RetryBackoff(const RetryBackoff&) = delete;
  RetryBackoff& operator=(const RetryBackoff&) = delete;

  /// Posts `attempt` to the executor after the next delay, in place of any
  /// attempt still armed, and returns that delay.
  Scheduler::Duration arm(std::function<void()> attempt);

  /// Cancels an armed attempt and starts the delays from `first` again.
  void reset();

 private:
  /// The state, shared with the armed timer so that it may outlive this
  /// object. A timer posts while holding the mutex (a post returns at once),
  /// which is what lets the destructor promise that none posts afterwards.
  struct Shared {
    std::mutex mutex;               // guards the fields below
    Executor* executor = nullptr;   // where attempts run; null once this object is gone
    std::uint64_t generation = 0;   // bumped by every arm and reset: only the newest timer posts
    Scheduler::Duration next{};     // the delay the next arm uses
    TimerHandle timer;              // the armed attempt
  };

  Scheduler& scheduler_;                   // runs the delays
  const Delays delays_;                    // how long to wait
  const std::shared_ptr<Shared> shared_;   // shared with the armed timer
};

}  // namespace qmz
