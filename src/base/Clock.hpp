#pragma once

#include <chrono>
#include <mutex>

namespace qmz {

/// A point in wall-clock time. Wire dates carry whole seconds; in memory we
/// keep the clock's full precision so durations stay exact.
using Date = std::chrono::system_clock::time_point;

/// Source of the current time. Components that expire things take one so
/// tests can move time by hand instead of sleeping.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Date now() const = 0;
};

/// The real wall clock.
class SystemClock final : public Clock {
 public:
  Date now() const override { return std::chrono::system_clock::now(); }

  /// One shared instance for components built without an explicit clock.
  static const SystemClock& shared() {
    static const SystemClock clock;
    return clock;
  }
};

/// A clock that only moves when told to. Thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Date start = Date{std::chrono::seconds{1'700'000'000}}) : now_(start) {}

  Date now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void set(Date date) {
    std::lock_guard lock(mutex_);
    now_ = date;
  }
  void advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mutex_);
    now_ += by;
  }

 private:
  mutable std::mutex mutex_;
  Date now_;  // the time reported until changed
};

}  // namespace qmz
