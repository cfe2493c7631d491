#pragma once

// Spaces out failed pairing attempts so the six-digit code cannot be
// guessed quickly: one pace for the whole host, whatever the address.
//
// Attempts pass one at a time, and an attempt is decided no sooner than the
// interval after the previous failed one. Waiting happens in the calling
// thread, holding no lock of the caller; attempts queued behind a waiting one
// wait on a condition variable until it has been decided.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "base/Clock.hpp"

namespace qmz {

class PairingAttemptPace {
 public:
  /// Blocks the calling thread for the given time. Tests pass one that
  /// moves a manual clock instead.
  using Sleeper = std::function<void(std::chrono::nanoseconds)>;

  /// The default sleeper sleeps for real.
  static Sleeper realSleeper();

  PairingAttemptPace(const Clock& clock, Sleeper sleeper,
                     std::chrono::nanoseconds interval = std::chrono::seconds{1});

  PairingAttemptPace(const PairingAttemptPace&) = delete;
  PairingAttemptPace& operator=(const PairingAttemptPace&) = delete;

  /// The right to decide one attempt. Until it is destroyed no other attempt
  /// passes; call failed() when the attempt was refused.
  class Turn {
   public:
    ~Turn();
    Turn(Turn&& other) noexcept : pace_(std::exchange(other.pace_, nullptr)), failed_(other.failed_) {}
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    Turn& operator=(Turn&&) = delete;

    void failed() { failed_ = true; }

   private:
    friend class PairingAttemptPace;
    explicit Turn(PairingAttemptPace* pace) : pace_(pace) {}

    PairingAttemptPace* pace_;  // the pace to release; null once moved from
    bool failed_ = false;       // the attempt was refused
  };

  /// Waits until this attempt may be decided and returns its turn.
  Turn begin();

 private:
  void finish(bool failed);

  const Clock& clock_;                     // when failures happened
  const Sleeper sleeper_;                  // waits out the interval
  const std::chrono::nanoseconds interval_;  // minimum spacing after a failure
  std::mutex mutex_;                       // guards the two fields below
  std::condition_variable idle_;           // signalled when a turn ends
  bool busy_ = false;                      // a turn is in progress
  std::optional<Date> lastFailure_;        // when the last refused attempt was decided
};

}  // namespace qmz
