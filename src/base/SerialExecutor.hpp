#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/Executor.hpp"

namespace qmz {

/// Runs posted tasks one after another on its own named thread. An object
/// that must never run two of its steps at once and must not hold a lock
/// while it waits posts its work here.
///
/// Destruction stops the thread after the running task; tasks not yet
/// started are dropped. Destroying the executor from one of its own tasks is
/// allowed: the thread then ends on its own once that task returns.
class SerialExecutor final : public Executor {
 public:
  explicit SerialExecutor(std::string threadName);
  ~SerialExecutor() override;

  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;

  void post(std::function<void()> task) override;

  /// True on this executor's own thread.
  bool isCurrent() const;

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the thread, which may outlive us
};

}  // namespace qmz
