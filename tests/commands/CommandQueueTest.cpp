// Admission limits, approval and rejection of ids that are not parked, the
// result table, error codes, latency, metrics and the processing thread.

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "commands/InputInjectError.hpp"
#include "commands/QueueTestSupport.hpp"

namespace qmz {
namespace {

using namespace std::chrono_literals;
using testing::describe;
using testing::QueueFixture;

class CommandQueueTest : public QueueFixture {};

TEST_F(CommandQueueTest, CapacityCountsQueuedAndParkedCommands) {
  struct Case {
    const char* name;
    int parked;
    int queued;
    bool admitted;
  };
  const Case cases[] = {
      {"200 parked", 200, 0, false},
      {"199 queued", 0, 199, true},
      {"200 queued", 0, 200, false},
      {"100 parked and 99 queued", 100, 99, true},
      {"100 parked and 100 queued", 100, 100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    for (int i = 0; i < c.parked; ++i) queue->enqueue(dangerousShortcut("P"), "127.0.0.1");
    for (int i = 0; i < c.queued; ++i) queue->enqueue(click("Q"), "10.0.0.2");
    journal.take();

    auto last = click("X");
    CommandResult answer = queue->enqueue(last, "10.0.0.2");
    EXPECT_EQ(answer.id, last.id);
    EXPECT_EQ(answer.latencyMs, 0);
    EXPECT_EQ(describe(answer), c.admitted ? "queued" : "failed queue_full");
    EXPECT_EQ(describe(queue->result(last.id)), describe(answer)) << "a refusal is recorded too";
    if (!c.admitted) {
      EXPECT_TRUE(journal.take().empty()) << "a refusal writes no audit record and sends no event";
      QueueMetrics metrics = queue->metrics();
      EXPECT_EQ(metrics.depth, c.queued);
      EXPECT_EQ(metrics.awaitingApproval, c.parked);
    }
  }
}

TEST_F(CommandQueueTest, ApprovingOrRejectingAnIdThatIsNotParkedReturnsItsLatestResultAndChangesNothing) {
  struct Case {
    const char* name;
    std::function<Uuid(CommandQueueTest&)> arrange;
    const char* approveAnswer;
    const char* rejectAnswer;
  };
  const Case cases[] = {
      {"never seen", [](auto&) { return Uuid::random(); }, "none", "none"},
      {"approved, not yet run",
       [](auto& t) {
         auto c = t.dangerousShortcut("A");
         t.queue->enqueue(c, std::nullopt);
         t.queue->approve(c.id, std::nullopt);
         return c.id;
       },
       "queued", "queued"},
      {"approved and run",
       [](auto& t) {
         auto c = t.dangerousShortcut("A");
         t.queue->enqueue(c, std::nullopt);
         t.queue->approve(c.id, std::nullopt);
         t.scheduler->runReady();
         return c.id;
       },
       "succeeded", "succeeded"},
      {"rejected",
       [](auto& t) {
         auto c = t.dangerousShortcut("A");
         t.queue->enqueue(c, std::nullopt);
         t.queue->reject(c.id, std::nullopt);
         return c.id;
       },
       "rejected rejected_by_user", "rejected rejected_by_user"},
      {"approval timed out",
       [](auto& t) {
         auto c = t.dangerousShortcut("A");
         t.queue->enqueue(c, std::nullopt);
         t.scheduler->advance(15s);
         return c.id;
       },
       "rejected approval_timeout", "rejected approval_timeout"},
      {"queued directly (never parked)",
       [](auto& t) {
         auto c = t.click("A");
         t.queue->enqueue(c, std::nullopt);
         return c.id;
       },
       "queued", "queued"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    Uuid id = c.arrange(*this);
    journal.take();
    QueueMetrics before = queue->metrics();

    EXPECT_EQ(describe(queue->approve(id, "10.0.0.2")), c.approveAnswer);
    EXPECT_EQ(describe(queue->reject(id, "10.0.0.2")), c.rejectAnswer);

    QueueMetrics after = queue->metrics();
    EXPECT_EQ(after.depth, before.depth);
    EXPECT_EQ(after.awaitingApproval, before.awaitingApproval);
    EXPECT_TRUE(journal.take().empty());
  }
}

TEST_F(CommandQueueTest, ApprovalQueuesAnAssistantCommandBehindWaitingOnes) {
  auto parked = dangerousShortcut("P");
  queue->enqueue(parked, std::nullopt);
  queue->enqueue(click("A", CommandSource::assistant), std::nullopt);
  queue->enqueue(click("H"), std::nullopt);
  queue->approve(parked.id, "10.0.0.2");
  scheduler->advance(1s);
  ASSERT_EQ(executor->executedAt.size(), 3u);
  EXPECT_EQ(executor->executedAt[0].first, "H");
  EXPECT_EQ(executor->executedAt[1].first, "A");
  EXPECT_EQ(executor->executedAt[2].first, "P");
}

TEST_F(CommandQueueTest, ApprovingOrRejectingCancelsTheApprovalTimer) {
  auto approved = dangerousShortcut("P1");
  auto rejected = dangerousShortcut("P2");
  queue->enqueue(approved, std::nullopt);
  queue->enqueue(rejected, std::nullopt);
  EXPECT_EQ(scheduler->pendingCount(), 2u);
  queue->approve(approved.id, std::nullopt);
  queue->reject(rejected.id, std::nullopt);
  scheduler->runReady();
  // Nothing is left waiting to expire (nor holding the queue until then).
  EXPECT_EQ(scheduler->pendingCount(), 0u);
}

TEST_F(CommandQueueTest, TheResultTableKeepsTheLatest500RecordingsNotCommands) {
  // X is recorded three times: queued, running, succeeded.
  auto x = click("X");
  queue->enqueue(x, std::nullopt);
  scheduler->runReady();
  // 200 parked commands: one recording each.
  std::vector<Uuid> parked;
  for (int i = 0; i < 200; ++i) {
    auto p = dangerousShortcut("P");
    queue->enqueue(p, std::nullopt);
    parked.push_back(p.id);
  }
  // Refusals of a full queue: one recording each.
  auto refuse = [&](int count) {
    for (int i = 0; i < count; ++i) queue->enqueue(click("R"), std::nullopt);
  };
  refuse(297);  // 500 recordings
  EXPECT_EQ(describe(queue->result(x.id)), "succeeded");

  refuse(1);  // X's first recording drops out, and with it X's result
  EXPECT_EQ(describe(queue->result(x.id)), "none");
  EXPECT_EQ(describe(queue->result(parked[0])), "queued");

  // A recent recording does not save a command whose first one drops out.
  queue->reject(parked[0], std::nullopt);  // drops X's "running" entry: deletes nothing
  refuse(1);                               // drops X's "succeeded" entry: deletes nothing
  EXPECT_EQ(describe(queue->result(parked[0])), "rejected rejected_by_user");
  refuse(1);  // drops parked[0]'s first entry
  EXPECT_EQ(describe(queue->result(parked[0])), "none");
  EXPECT_EQ(describe(queue->result(parked[1])), "queued");
}

// An assistant told that a command it submitted does not exist may submit it
// again; while the first one can still run, that would run it twice.
TEST_F(CommandQueueTest, ALiveCommandIsFoundHoweverManyRecordingsFollowIt) {
  auto refuse = [&](int count) {
    for (int i = 0; i < count; ++i) queue->enqueue(click("R"), std::nullopt);
  };
  auto parked = dangerousShortcut("P");
  queue->enqueue(parked, std::nullopt);
  auto queued = click("Q", CommandSource::assistant);
  queue->enqueue(queued, std::nullopt);  // not run until the scheduler runs
  for (int i = 0; i < 198; ++i) queue->enqueue(dangerousShortcut("F"), std::nullopt);
  refuse(600);
  EXPECT_EQ(describe(queue->result(parked.id)), "queued") << "awaiting approval";
  EXPECT_EQ(describe(queue->result(queued.id)), "queued") << "waiting to run";

  std::string whileRunning;
  executor->behaviour = [&](const ControlCommand& command) {
    if (command.id != queued.id) return;
    queue->enqueue(dangerousShortcut("F"), std::nullopt);  // full again
    refuse(600);
    whileRunning = describe(queue->result(queued.id));
  };
  scheduler->runReady();
  EXPECT_EQ(whileRunning, "running");
  EXPECT_EQ(describe(queue->result(queued.id)), "succeeded");
  EXPECT_EQ(describe(queue->approve(parked.id, std::nullopt)), "queued");
  scheduler->runReady();
  EXPECT_EQ(describe(queue->result(parked.id)), "succeeded");

  // Finished, they age out like any other.
  refuse(500);
  EXPECT_EQ(describe(queue->result(queued.id)), "none");
  EXPECT_EQ(describe(queue->result(parked.id)), "none");
}

TEST_F(CommandQueueTest, ExecutorErrorsMapToWireCodes) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    const char* code;
  };
  const Case cases[] = {
      {"unsupported args", [] { throw InputInjectError::unsupportedArgs(); }, "unsupported_args"},
      {"event creation", [] { throw InputInjectError::eventCreateFailed(); }, "event_create_failed"},
      {"pasteboard", [] { throw InputInjectError::pasteboardWriteFailed(); }, "pasteboard_write_failed"},
      {"accessibility", [] { throw InputInjectError::accessibilityNotGranted(); }, "accessibility_not_granted"},
      {"unknown key", [] { throw InputInjectError::unknownKey("zz"); }, "execution_failed"},
      {"argument error", [] { throw CommandPayloadError::invalidArgument("x", "abc"); }, "unsupported_args"},
      {"other error", [] { throw std::runtime_error("window bounds unavailable"); }, "execution_failed"},
      {"not an exception", [] { throw 42; }, "execution_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    executor->behaviour = [&](const ControlCommand&) { c.fail(); };
    auto command = click("A");
    queue->enqueue(command, std::nullopt);
    scheduler->runReady();
    EXPECT_EQ(describe(queue->result(command.id)), std::string("failed ") + c.code);
    auto lines = journal.take();
    EXPECT_EQ(lines.at(lines.size() - 2), std::string("event command_result A failed ") + c.code + " (result failed)");
  }
  // The queue goes on with the next command after a failure.
  auto next = click("B");
  executor->behaviour = nullptr;
  queue->enqueue(next, std::nullopt);
  scheduler->runReady();
  EXPECT_EQ(describe(queue->result(next.id)), "succeeded");
}

TEST_F(CommandQueueTest, AShortcutWithAnUnknownKeyFailsAsExecutionFailedAfterValidation) {
  // The queue's own check passes any combo text; the executor's parser fails.
  executor->behaviour = [](const ControlCommand& c) { throw InputInjectError::unknownKey(c.args.at("combo")); };
  auto command = this->command("S", CommandSource::human, CommandKind::shortcut, {{"combo", "hyper+zz"}});
  queue->enqueue(command, std::nullopt);
  scheduler->runReady();
  EXPECT_EQ(describe(queue->result(command.id)), "failed execution_failed");
  EXPECT_EQ(executor->executedAt.size(), 1u);
}

TEST_F(CommandQueueTest, LatencyIsMeasuredFromBeforeTheRunningRecordAndTruncated) {
  executor->behaviour = [&](const ControlCommand&) { clock.advance(12999us); };
  auto executed = click("A");
  queue->enqueue(executed, std::nullopt);
  EXPECT_EQ(queue->result(executed.id)->latencyMs, 0);
  scheduler->runReady();
  EXPECT_EQ(queue->result(executed.id)->latencyMs, 12);

  auto invalid = command("B", CommandSource::human, CommandKind::scroll, {});
  queue->enqueue(invalid, std::nullopt);
  scheduler->runReady();
  EXPECT_EQ(describe(queue->result(invalid.id)), "failed unsupported_args");
  EXPECT_EQ(queue->result(invalid.id)->latencyMs, 0);

  auto text = command("T", CommandSource::human, CommandKind::aiTextSubmit, {{"text", "x"}});
  queue->enqueue(text, std::nullopt);
  scheduler->runReady();
  EXPECT_EQ(queue->result(text.id)->latencyMs, 0);

  // A wall clock stepped back during execution gives 0, not a negative value.
  executor->behaviour = [&](const ControlCommand&) { clock.advance(-3s); };
  auto stepped = click("C");
  queue->enqueue(stepped, std::nullopt);
  scheduler->runReady();
  EXPECT_EQ(queue->result(stepped.id)->latencyMs, 0);
}

TEST_F(CommandQueueTest, MetricsShowThePauseOnlyWhileItLiesAhead) {
  const Date start = clock.now();
  QueueMetrics empty = queue->metrics();
  EXPECT_EQ(empty.depth, 0);
  EXPECT_EQ(empty.awaitingApproval, 0);
  EXPECT_FALSE(empty.aiPausedUntil);

  queue->enqueue(click("H"), std::nullopt);
  queue->enqueue(dangerousShortcut("P"), std::nullopt);
  QueueMetrics waiting = queue->metrics();
  EXPECT_EQ(waiting.depth, 1);
  EXPECT_EQ(waiting.awaitingApproval, 1);
  EXPECT_EQ(waiting.aiPausedUntil, start + 800ms);

  scheduler->advance(799ms);
  EXPECT_EQ(queue->metrics().depth, 0);
  EXPECT_EQ(queue->metrics().aiPausedUntil, start + 800ms);
  scheduler->advance(1ms);
  EXPECT_FALSE(queue->metrics().aiPausedUntil);
}

TEST_F(CommandQueueTest, PendingApprovalsAreListedOldestFirstWithTiesInParkingOrder) {
  EXPECT_TRUE(queue->pendingApprovalCommands().empty());
  const Date start = clock.now();
  auto late = dangerousShortcut("late");
  late.createdAt = start + 2s;
  auto b = dangerousShortcut("B");
  auto a = dangerousShortcut("A");
  auto gone = dangerousShortcut("gone");
  for (const auto& c : {late, b, gone, a}) queue->enqueue(c, std::nullopt);
  queue->reject(gone.id, std::nullopt);

  std::vector<std::string> listed;
  for (const auto& c : queue->pendingApprovalCommands()) listed.push_back(names(c.id));
  EXPECT_EQ(listed, (std::vector<std::string>{"B", "A", "late"}));
}

/// An executor that blocks until released, to show the queue stays responsive.
class GateExecutor final : public CommandExecutor {
 public:
  void execute(const ControlCommand&, std::stop_token) override {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    if (!started_) {
      started_ = true;
      threadName.set_value(name);
      release_.get_future().wait();
    }
  }
  void release() { release_.set_value(); }

  std::promise<std::string> threadName;

 private:
  bool started_ = false;  // touched only on the processing thread
  std::promise<void> release_;
};

TEST_F(CommandQueueTest, OperationsReturnWhileACommandRunsOnTheProcessingThread) {
  auto threaded = CommandQueue::create(audit, hub, *scheduler, clock);  // its own processing thread
  auto gate = std::make_shared<GateExecutor>();
  threaded->bindExecutor(gate);

  auto first = click("first");
  threaded->enqueue(first, std::nullopt);
  auto name = gate->threadName.get_future();
  ASSERT_EQ(name.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(name.get(), "qmz.commands");

  // The executor is blocked; admission, approval and queries still answer.
  auto second = click("second");
  EXPECT_EQ(describe(threaded->enqueue(second, std::nullopt)), "queued");
  // Human commands only: the manual clock never ends an assistant pause here.
  auto parked = command("parked", CommandSource::human, CommandKind::shortcut, {{"combo", "cmd+q"}}, true);
  EXPECT_EQ(describe(threaded->enqueue(parked, std::nullopt)), "queued");
  EXPECT_EQ(describe(threaded->approve(parked.id, std::nullopt)), "queued");
  EXPECT_EQ(threaded->metrics().depth, 2);
  EXPECT_EQ(describe(threaded->result(first.id)), "running");

  gate->release();
  EXPECT_TRUE(journal.waitFor("audit succeeded second human"));  // the approved one runs first
  EXPECT_EQ(describe(threaded->result(first.id)), "succeeded");
  EXPECT_EQ(describe(threaded->result(second.id)), "succeeded");

  // The processing thread keeps the queue, and so the fixture's fakes, until
  // its loop ends: wait for that before the fixture goes.
  std::weak_ptr<CommandQueue> last = threaded;
  threaded.reset();
  while (!last.expired()) std::this_thread::yield();
}

}  // namespace
}  // namespace qmz
