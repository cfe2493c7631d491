#include "pairing/PairingAttemptPace.hpp"

#include <algorithm>
#include <thread>

namespace qmz {

PairingAttemptPace::Sleeper PairingAttemptPace::realSleeper() {
  return [](std::chrono::nanoseconds duration) { std::this_thread::sleep_for(duration); };
}

PairingAttemptPace::PairingAttemptPace(const Clock& clock, Sleeper sleeper,
                                       std::chrono::nanoseconds interval)
    : clock_(clock), sleeper_(sleeper ? std::move(sleeper) : realSleeper()), interval_(interval) {}

PairingAttemptPace::Turn PairingAttemptPace::begin() {
  std::chrono::nanoseconds wait{0};
  {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return !busy_; });
    busy_ = true;
    if (lastFailure_) {
      // Clamped so that a wall clock set back cannot stall pairing for long.
      wait = std::clamp<std::chrono::nanoseconds>(*lastFailure_ + interval_ - clock_.now(),
                                                  std::chrono::nanoseconds{0}, interval_);
    }
  }
  Turn turn(this);
  if (wait > std::chrono::nanoseconds{0}) sleeper_(wait);
  return turn;
}

void PairingAttemptPace::finish(bool failed) {
  {
    std::lock_guard lock(mutex_);
    if (failed) lastFailure_ = clock_.now();
    busy_ = false;
  }
  idle_.notify_one();
}

PairingAttemptPace::Turn::~Turn() {
  if (pace_ != nullptr) pace_->finish(failed_);
}

}  // namespace qmz
