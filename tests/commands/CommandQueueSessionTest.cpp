// A device's commands end with the session they were sent under, and the
// host's stop ends the command under way: the records each end writes, and
// what is left alone (other sessions, the assistant's commands).

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "commands/InputInjectError.hpp"
#include "commands/QueueTestSupport.hpp"

namespace qmz {
namespace {

using namespace std::chrono_literals;
using testing::describe;
using testing::QueueFixture;

class CommandQueueSessionTest : public QueueFixture {
 protected:
  ControlCommand typing(const std::string& name) {
    return command(name, CommandSource::human, CommandKind::textSubmit, {{"text", "hello"}, {"mode", "key"}});
  }

  const Uuid ended = Uuid::random();  // the session that ends
  const Uuid other = Uuid::random();  // another device's, which lasts
};

TEST_F(CommandQueueSessionTest, TheEndOfASessionEndsItsCommandsAndNoneOfAnyoneElse) {
  auto running = typing("A");
  auto waiting = click("B");
  auto othersCommand = click("C");
  auto approved = dangerousShortcut("D");  // the assistant's, approved by the device whose session ends
  auto parked = command("P", CommandSource::human, CommandKind::shortcut, {{"combo", "cmd+q"}}, true);
  queue->enqueue(running, "10.0.0.2", ended);  // first human command: runs first
  queue->enqueue(waiting, "10.0.0.2", ended);
  queue->enqueue(othersCommand, "10.0.0.3", other);
  queue->enqueue(approved, "127.0.0.1");
  queue->approve(approved.id, "10.0.0.2");
  queue->enqueue(parked, "10.0.0.2", ended);
  journal.take();

  // The session ends while its text is being typed; an injector honours the
  // stop by ending early.
  executor->behaviour = [&](const ControlCommand& c) {
    if (c.id != running.id) return;
    queue->endSession(ended);
    if (executor->stop.stop_requested()) {
      journal.add("A told to stop");
      throw CommandStoppedError();
    }
  };
  scheduler->runReady();
  scheduler->advance(1s);  // the assistant's pause
  EXPECT_EQ(journal.take(), (std::vector<std::string>{
                                "event command_result A running (result running)",
                                "exec A",
                                "event command_result B expired queue_timeout (result expired)",
                                "audit expired B human",
                                "event command_result P expired queue_timeout (result expired)",
                                "audit expired P human",
                                "A told to stop",
                                "event command_result A failed execution_failed (result failed)",
                                "audit failed A human",
                                "event command_result C running (result running)",
                                "exec C",
                                "event command_result C succeeded (result succeeded)",
                                "audit succeeded C human",
                                "event command_result D running (result running)",
                                "exec D",
                                "event command_result D succeeded (result succeeded)",
                                "audit succeeded D ai",
                            }));
  EXPECT_TRUE(queue->pendingApprovalCommands().empty());

  // Sent before the end, admitted after: it ends at once and never runs.
  auto late = click("F");
  EXPECT_EQ(describe(queue->enqueue(late, "10.0.0.2", ended)), "expired queue_timeout");
  scheduler->advance(20s);  // the parked command's approval timer finds nothing
  EXPECT_EQ(journal.take(), (std::vector<std::string>{
                                "audit queued F human 10.0.0.2",
                                "event command_result F expired queue_timeout (result expired)",
                                "audit expired F human",
                            }));
  EXPECT_EQ(describe(queue->result(late.id)), "expired queue_timeout");
  EXPECT_EQ(queue->metrics().depth, 0);

  // The other device's commands still run.
  queue->enqueue(click("G"), "10.0.0.3", other);
  scheduler->runReady();
  EXPECT_TRUE(journal.waitFor("audit succeeded G human", 0s));
}

/// Blocks the first command until its stop is requested, then ends it early;
/// later commands return at once.
class StoppableExecutor final : public CommandExecutor {
 public:
  explicit StoppableExecutor(testing::Journal& journal) : journal_(journal) {}

  void execute(const ControlCommand&, std::stop_token stop) override {
    if (std::exchange(first_, false)) {
      journal_.add("first started");
      std::mutex mutex;
      std::condition_variable_any never;
      std::unique_lock lock(mutex);
      never.wait(lock, stop, [] { return false; });
      throw CommandStoppedError();
    }
  }

 private:
  testing::Journal& journal_;
  bool first_ = true;  // touched only on the processing thread
};

TEST_F(CommandQueueSessionTest, TheHostsStopEndsTheRunningCommandAndExpiresTheWaitingOnes) {
  auto threaded = CommandQueue::create(audit, hub, *scheduler, clock);  // its own processing thread
  threaded->bindExecutor(std::make_shared<StoppableExecutor>(journal));

  auto running = typing("A");
  auto waiting = click("B");
  threaded->enqueue(running, std::nullopt);
  ASSERT_TRUE(journal.waitFor("first started"));
  threaded->enqueue(waiting, std::nullopt, other);
  threaded->enqueue(dangerousShortcut("P"), std::nullopt);

  threaded->stop();
  // The running command's end is recorded by the time the stop returns.
  EXPECT_EQ(describe(threaded->result(running.id)), "failed execution_failed");
  EXPECT_TRUE(journal.waitFor("audit failed A human", 0s));
  // The ones that never run end as with a session end, recorded and told.
  EXPECT_EQ(describe(threaded->result(waiting.id)), "expired queue_timeout");
  EXPECT_TRUE(journal.waitFor("audit expired B human", 0s));
  EXPECT_TRUE(journal.waitFor("audit expired P ai", 0s));
  const QueueMetrics metrics = threaded->metrics();
  EXPECT_EQ(metrics.depth, 0);
  EXPECT_EQ(metrics.awaitingApproval, 0);

  // A command arriving once the stop has begun ends at once, unrun, and the
  // answer says so: a phone's text accepted during the host's stop would be
  // typed after it. Neither it nor the dropped one ever runs.
  const auto late = click("E");
  EXPECT_EQ(describe(threaded->enqueue(late, std::nullopt)), "expired queue_timeout");
  EXPECT_EQ(describe(threaded->result(late.id)), "expired queue_timeout");
  EXPECT_TRUE(journal.waitFor("audit expired E human", 0s));
  threaded->enqueue(dangerousShortcut("Q"), std::nullopt);
  EXPECT_EQ(threaded->metrics().awaitingApproval, 0) << "parked after the stop";
  for (const auto& line : journal.take()) {
    EXPECT_EQ(line.find("B running"), std::string::npos) << line;
    EXPECT_EQ(line.find("E running"), std::string::npos) << line;
    EXPECT_EQ(line.find("succeeded E"), std::string::npos) << line;
  }

  // The processing thread keeps the queue, and so the fixture's fakes, until
  // its loop ends: wait for that before the fixture goes.
  std::weak_ptr<CommandQueue> last = threaded;
  threaded.reset();
  while (!last.expired()) std::this_thread::yield();
}

TEST_F(CommandQueueSessionTest, AStepTakesItsTurnAmongItsSessionsCommands) {
  // The session's earlier commands run before it, its later ones and the
  // assistant's after it, whoever else queued what.
  auto text = typing("A");
  queue->enqueue(text, "10.0.0.2", ended);
  queue->enqueue(dangerousShortcut("D"), "127.0.0.1");
  queue->approve(queue->pendingApprovalCommands().at(0).id, "10.0.0.2");  // an assistant's, waiting
  queue->enqueue(click("B"), "10.0.0.2", ended);
  queue->enqueueStep(ended, [&](bool reached) { journal.add(std::string("step ") + (reached ? "ran" : "dropped")); });
  auto after = command("K", CommandSource::human, CommandKind::shortcut, {{"combo", "enter"}});
  queue->enqueue(after, "10.0.0.2", ended);
  EXPECT_EQ(queue->metrics().depth, 4) << "a step is no command";
  scheduler->runReady();
  scheduler->advance(1s);  // the assistant's pause
  std::vector<std::string> order;
  for (const auto& line : journal.take()) {
    if (line.starts_with("exec ") || line.starts_with("step ")) order.push_back(line);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"exec A", "exec B", "step ran", "exec K", "exec D"}));

  // A keystroke sent after the step was meant for what the step brought
  // (another window): a cut text before the step does not end it.
  auto cut = typing("T");
  queue->enqueue(cut, "10.0.0.2", ended);
  queue->enqueue(command("E", CommandSource::human, CommandKind::shortcut, {{"combo", "enter"}}), "10.0.0.2", ended);
  queue->enqueueStep(ended, [&](bool reached) { journal.add(std::string("step ") + (reached ? "ran" : "dropped")); });
  auto meantForTheNext = command("N", CommandSource::human, CommandKind::shortcut, {{"combo", "enter"}});
  queue->enqueue(meantForTheNext, "10.0.0.2", ended);
  executor->behaviour = [&](const ControlCommand& c) {
    if (c.id == cut.id) throw InputInjectError::eventCreateFailed();
  };
  scheduler->runReady();
  order.clear();
  for (const auto& line : journal.take()) {
    if (line.starts_with("exec ") || line.starts_with("step ")) order.push_back(line);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"exec T", "step ran", "exec N"}));
  EXPECT_EQ(describe(queue->result(meantForTheNext.id)), "succeeded");

  // Nothing of the session waits: its turn comes at once.
  queue->enqueue(click("O"), "10.0.0.3", other);
  queue->enqueueStep(ended, [&](bool reached) { journal.add(std::string("step ") + (reached ? "ran" : "dropped")); });
  scheduler->runReady();
  EXPECT_TRUE(journal.waitFor("step ran", 0s));
}

TEST_F(CommandQueueSessionTest, AStepIsDroppedWithItsSessionOrAStop) {
  queue->enqueue(typing("A"), "10.0.0.2", ended);
  queue->enqueue(typing("X"), "10.0.0.3", other);
  std::vector<std::string> told;
  queue->enqueueStep(ended, [&](bool reached) { told.push_back(reached ? "ended ran" : "ended dropped"); });
  queue->enqueueStep(other, [&](bool reached) { told.push_back(reached ? "other ran" : "other dropped"); });
  queue->endSession(ended);
  EXPECT_EQ(told, (std::vector<std::string>{"ended dropped"})) << "told at once, the other step kept";
  queue->enqueueStep(ended, [&](bool reached) { told.push_back(reached ? "late ran" : "late dropped"); });
  EXPECT_EQ(told.back(), "late dropped") << "a step of an ended session never waits";
  queue->requestStop();
  EXPECT_EQ(told, (std::vector<std::string>{"ended dropped", "late dropped", "other dropped"}));
  scheduler->runReady();
  EXPECT_EQ(told.size(), 3u);
}

}  // namespace
}  // namespace qmz
