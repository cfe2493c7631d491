#include "commands/FastPathScheduler.hpp"


#include "base/LogText.hpp"
#include "base/SerialExecutor.hpp"

namespace qmz {

std::shared_ptr<FastPathScheduler> FastPathScheduler::create(std::shared_ptr<CommandExecutor> executor,
                                                             std::size_t maxBufferedCommands,
                                                             std::shared_ptr<Executor> drainExecutor,
                                                             std::function<void(const std::string&)> logLine) {
  if (!drainExecutor) drainExecutor = std::make_shared<SerialExecutor>("qmz.fastpath");
  if (!logLine) {
    logLine = [](const std::string& line) { writeLogLine(line); };
  }
  return std::shared_ptr<FastPathScheduler>(new FastPathScheduler(std::move(executor), maxBufferedCommands,
                                                                  std::move(drainExecutor), std::move(logLine)));
}

FastPathScheduler::FastPathScheduler(std::shared_ptr<CommandExecutor> executor, std::size_t maxBufferedCommands,
                                     std::shared_ptr<Executor> drainExecutor,
                                     std::function<void(const std::string&)> logLine)
    : executor_(std::move(executor)),
      maxBufferedCommands_(maxBufferedCommands == 0 ? 1 : maxBufferedCommands),
      drainExecutor_(std::move(drainExecutor)),
      logLine_(std::move(logLine)) {}

void FastPathScheduler::submit(ControlCommand command) {
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= maxBufferedCommands_) queue_.pop_front();
    queue_.push_back(std::move(command));
    if (isDraining_) return;
    isDraining_ = true;
  }
  // The drain holds the scheduler until the buffer is empty.
  drainExecutor_->post([self = shared_from_this()] { self->drain(); });
}

namespace {

class Submitter final : public CommandExecutor {
 public:
  explicit Submitter(std::shared_ptr<FastPathScheduler> scheduler) : scheduler_(std::move(scheduler)) {}
  void execute(const ControlCommand& command, std::stop_token) override { scheduler_->submit(command); }

 private:
  std::shared_ptr<FastPathScheduler> scheduler_;
};

}  // namespace

std::shared_ptr<CommandExecutor> FastPathScheduler::asExecutor() {
  return std::make_shared<Submitter>(shared_from_this());
}

std::size_t FastPathScheduler::bufferedCount() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void FastPathScheduler::drain() {
  for (;;) {
    ControlCommand command;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) {
        isDraining_ = false;
        return;
      }
      command = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      executor_->execute(command, {});  // motion is one event: nothing to stop
    } catch (const std::exception& error) {
      logLine_("[WebRTC] fastpath execute failed: " + escapeForLog(error.what()));
    } catch (...) {
      logLine_("[WebRTC] fastpath execute failed: unknown error");
    }
  }
}

}  // namespace qmz
