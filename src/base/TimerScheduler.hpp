#pragma once

#include <memory>
#include <string>

#include "base/Scheduler.hpp"

namespace qmz {

/// The real scheduler: one named thread that sleeps until the next task is
/// due and runs it. One instance serves the whole host. Delays count on the
/// boot clock, which keeps running while the machine is suspended: a
/// 15-minute poll or a 30-second approval wait that spans a sleep is due
/// when the machine wakes if that much real time has passed, instead of
/// resuming where it stopped. Wall-clock changes do not move it.
///
/// Destruction stops the thread after the running task; tasks not yet due are
/// dropped. Destroying it from one of its own tasks is allowed.
class TimerScheduler final : public Scheduler {
 public:
  /// Throws std::runtime_error when the kernel timer or wake-up descriptor
  /// cannot be made (descriptors exhausted).
  explicit TimerScheduler(std::string threadName = "qmz.timer");
  ~TimerScheduler() override;

  TimerScheduler(const TimerScheduler&) = delete;
  TimerScheduler& operator=(const TimerScheduler&) = delete;

  TimerHandle schedule(Duration after, std::function<void()> task) override;

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the thread, which may outlive us
};

}  // namespace qmz
