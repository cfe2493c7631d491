#pragma once

#include <memory>
#include <string>

#include "base/Scheduler.hpp"

namespace qmz {

/// The real scheduler: one named thread that sleeps until the next task is
/// due (on the steady clock) and runs it. One instance serves the whole host.
///
/// Destruction stops the thread after the running task; tasks not yet due are
/// dropped. Destroying it from one of its own tasks is allowed.
class TimerScheduler final : public Scheduler {
 public:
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
