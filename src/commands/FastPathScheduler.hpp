#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/Executor.hpp"
#include "commands/CommandExecutor.hpp"

namespace qmz {

/// Pointer motion from the stream's data channels, injected outside the
/// command queue: submissions go into a bounded buffer (the oldest motion is
/// dropped when injection falls behind) and one drain at a time injects them
/// in arrival order. Writes no result, no audit record and no event.
class FastPathScheduler : public std::enable_shared_from_this<FastPathScheduler> {
 public:
  static constexpr std::size_t defaultMaxBufferedCommands = 64;

  /// `drainExecutor` runs the drains; default: an executor of its own on the
  /// thread "qmz.fastpath". `logLine` receives failure lines; default:
  /// standard error.
  static std::shared_ptr<FastPathScheduler> create(std::shared_ptr<CommandExecutor> executor,
                                                   std::size_t maxBufferedCommands = defaultMaxBufferedCommands,
                                                   std::shared_ptr<Executor> drainExecutor = nullptr,
                                                   std::function<void(const std::string&)> logLine = {});

  /// Queues the command and returns at once; never waits for injection and
  /// never fails. Callable from any thread.
  void submit(ControlCommand command);

  /// An executor whose `execute` only submits here (returns at once, never
  /// throws), for callers that take a `CommandExecutor` as their fast path.
  std::shared_ptr<CommandExecutor> asExecutor();

  /// Commands waiting (for tests and metrics).
  std::size_t bufferedCount() const;

 private:
  FastPathScheduler(std::shared_ptr<CommandExecutor> executor, std::size_t maxBufferedCommands,
                    std::shared_ptr<Executor> drainExecutor, std::function<void(const std::string&)> logLine);
  void drain();

  std::shared_ptr<CommandExecutor> executor_;   // injects (the input injector itself)
  std::size_t maxBufferedCommands_;
  std::shared_ptr<Executor> drainExecutor_;     // where drains run
  std::function<void(const std::string&)> logLine_;

  mutable std::mutex mutex_;                    // guards the two fields below
  std::deque<ControlCommand> queue_;            // oldest first
  bool isDraining_ = false;                     // a drain is posted or running
};

}  // namespace qmz
