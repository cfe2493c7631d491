// The life of a command through the queue: the records, events and audit
// lines of every path in order, and the ordering, pause and expiry rules.

#include <gtest/gtest.h>

#include "commands/InputInjectError.hpp"
#include "commands/QueueTestSupport.hpp"

namespace qmz {
namespace {

using namespace std::chrono_literals;
using testing::QueueFixture;

class CommandQueueFlowTest : public QueueFixture {};

TEST_F(CommandQueueFlowTest, EveryPathWritesItsResultsEventsAndAuditRecordsInOrder) {
  struct Case {
    const char* path;
    std::function<void(CommandQueueFlowTest&)> act;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"queued directly and executed",
       [](auto& t) {
         t.queue->enqueue(t.click("A"), "10.0.0.2");
         t.scheduler->runReady();
       },
       {"audit queued A human 10.0.0.2",
        "event command_result A running (result running)",
        "exec A",
        "event command_result A succeeded (result succeeded)",
        "audit succeeded A human"}},
      {"executor fails",
       [](auto& t) {
         t.executor->behaviour = [](const ControlCommand&) { throw InputInjectError::eventCreateFailed(); };
         t.queue->enqueue(t.click("A"), "10.0.0.2");
         t.scheduler->runReady();
       },
       {"audit queued A human 10.0.0.2",
        "event command_result A running (result running)",
        "exec A",
        "event command_result A failed event_create_failed (result failed)",
        "audit failed A human"}},
      {"arguments invalid: nothing is injected",
       [](auto& t) {
         t.queue->enqueue(t.command("A", CommandSource::human, CommandKind::pointerClick, {{"x", "abc"}}), "10.0.0.2");
         t.scheduler->runReady();
       },
       {"audit queued A human 10.0.0.2",
        "event command_result A running (result running)",
        "event command_result A failed unsupported_args (result failed)",
        "audit failed A human"}},
      {"no executor bound: succeeds without effect",
       [](auto& t) {
         t.queue->bindExecutor(nullptr);
         t.queue->enqueue(t.click("A"), std::nullopt);
         t.scheduler->runReady();
       },
       {"audit queued A human",
        "event command_result A running (result running)",
        "event command_result A succeeded (result succeeded)",
        "audit succeeded A human"}},
      {"assistant text becomes an instruction, event before result",
       [](auto& t) {
         t.queue->enqueue(t.command("A", CommandSource::human, CommandKind::aiTextSubmit, {{"text", "fix the test"}}),
                          "10.0.0.2");
         t.scheduler->runReady();
       },
       {"audit queued A human 10.0.0.2",
        "event command_result A running (result running)",
        "event human_instruction A succeeded text=fix the test (result running)",
        "audit succeeded A human"}},
      {"assistant text with no executor bound",
       [](auto& t) {
         t.queue->bindExecutor(nullptr);
         t.queue->enqueue(t.command("A", CommandSource::human, CommandKind::aiTextSubmit, {{"text", "hi"}}),
                          std::nullopt);
         t.scheduler->runReady();
       },
       {"audit queued A human",
        "event command_result A running (result running)",
        "event human_instruction A succeeded text=hi (result running)",
        "audit succeeded A human"}},
      {"parked, approved, executed",
       [](auto& t) {
         auto command = t.dangerousShortcut("A");
         t.queue->enqueue(command, "127.0.0.1");
         t.scheduler->runReady();
         t.queue->approve(command.id, "10.0.0.2");
         t.scheduler->advance(20s);  // its timer finds nothing
       },
       {"event approval_required A queued (result queued)",
        "audit queued A ai 127.0.0.1",
        "audit queued A human 10.0.0.2",
        "event command_result A running (result running)",
        "exec A",
        "event command_result A succeeded (result succeeded)",
        "audit succeeded A ai"}},
      {"parked, rejected; its timer later writes nothing",
       [](auto& t) {
         auto command = t.dangerousShortcut("A");
         t.queue->enqueue(command, "127.0.0.1");
         t.queue->reject(command.id, "10.0.0.2");
         t.scheduler->advance(20s);
       },
       {"event approval_required A queued (result queued)",
        "audit queued A ai 127.0.0.1",
        "event command_result A rejected rejected_by_user (result rejected)",
        "audit rejected A ai 10.0.0.2"}},
      {"parked, approval timed out",
       [](auto& t) {
         t.queue->enqueue(t.dangerousShortcut("A"), "127.0.0.1");
         t.scheduler->advance(14999ms);
         t.journal.add("-- 14.999 s");
         t.scheduler->advance(1ms);
       },
       {"event approval_required A queued (result queued)",
        "audit queued A ai 127.0.0.1",
        "-- 14.999 s",
        "event command_result A rejected approval_timeout (result rejected)",
        "audit rejected A ai"}},
      {"expired in the queue",
       [](auto& t) {
         t.queue->enqueue(t.click("A"), "10.0.0.2");
         t.clock.advance(5001ms);
         t.scheduler->runReady();
       },
       {"audit queued A human 10.0.0.2",
        "event command_result A expired queue_timeout (result expired)",
        "audit expired A human"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    reset();
    c.act(*this);
    EXPECT_EQ(journal.take(), c.expected);
  }
}

TEST_F(CommandQueueFlowTest, RecordsCarryTheCommandAndTheTimeTheyWereMade) {
  auto command = dangerousShortcut("A");
  clock.advance(3s);
  queue->enqueue(command, "127.0.0.1");
  clock.advance(2s);
  queue->approve(command.id, std::nullopt);
  ASSERT_EQ(audit->records.size(), 2u);
  EXPECT_EQ(audit->records[0].timestamp, command.createdAt + 3s);
  EXPECT_EQ(audit->records[0].kind, CommandKind::shortcut);
  EXPECT_EQ(audit->records[0].commandID, command.id);
  EXPECT_EQ(audit->records[1].timestamp, command.createdAt + 5s);
  EXPECT_FALSE(audit->records[1].remoteAddress);

  AIEvent event = decodeJson<AIEvent>(sink->frames.at(0));
  EXPECT_EQ(event.timestamp, std::chrono::floor<std::chrono::seconds>(command.createdAt + 3s));
  EXPECT_FALSE(event.captureTarget);
  EXPECT_FALSE(event.errorCode);
  EXPECT_FALSE(event.text);
}

TEST_F(CommandQueueFlowTest, HumanCommandsRunNewestFirstThenAssistantsInArrivalOrderAfterThePause) {
  const Date start = clock.now();
  queue->enqueue(click("A1", CommandSource::assistant), std::nullopt);
  queue->enqueue(click("H1"), std::nullopt);
  queue->enqueue(click("A2", CommandSource::assistant), std::nullopt);
  queue->enqueue(click("H2"), std::nullopt);
  scheduler->advance(2s);

  std::vector<std::pair<std::string, Date>> expected{
      {"H2", start}, {"H1", start}, {"A1", start + 800ms}, {"A2", start + 800ms}};
  EXPECT_EQ(executor->executedAt, expected);
}

TEST_F(CommandQueueFlowTest, AssistantCommandsWaitOutThePauseThatFollowsTheLastHumanCommand) {
  struct Case {
    const char* name;
    Date::duration assistantArrives;
    Date::duration runsAt;
  };
  const Case cases[] = {
      {"0.3 s after: waits 0.5 s", 300ms, 800ms},
      {"exactly at the end of the pause: runs at once", 800ms, 800ms},
      {"after the pause: runs at once", 1200ms, 1200ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    const Date start = clock.now();
    queue->enqueue(click("H"), std::nullopt);
    scheduler->runReady();
    scheduler->advance(c.assistantArrives);
    queue->enqueue(click("A", CommandSource::assistant), std::nullopt);
    scheduler->advance(2s);
    ASSERT_EQ(executor->executedAt.size(), 2u);
    EXPECT_EQ(executor->executedAt[1], std::make_pair(std::string("A"), start + c.runsAt));
  }
}

TEST_F(CommandQueueFlowTest, AWallClockSteppedBackDoesNotStretchThePause) {
  const Date start = clock.now();
  queue->enqueue(click("H"), std::nullopt);
  scheduler->runReady();
  clock.set(start - 1h);  // the pause now seems to end an hour and 0.8 s ahead
  queue->enqueue(click("A", CommandSource::assistant), std::nullopt);
  scheduler->advance(800ms);
  ASSERT_EQ(executor->executedAt.size(), 2u);
  EXPECT_EQ(executor->executedAt[1], std::make_pair(std::string("A"), start - 1h + 800ms));
}

TEST_F(CommandQueueFlowTest, HumanCommandsNeverWaitForThePause) {
  const Date start = clock.now();
  queue->enqueue(click("H1"), std::nullopt);
  scheduler->runReady();
  scheduler->advance(300ms);
  queue->enqueue(click("H2"), std::nullopt);
  scheduler->runReady();
  EXPECT_EQ(executor->executedAt.back(), std::make_pair(std::string("H2"), start + 300ms));
}

TEST_F(CommandQueueFlowTest, AHumanCommandArrivingDuringThePauseRunsFirstAndRenewsIt) {
  const Date start = clock.now();
  queue->enqueue(click("H1"), std::nullopt);
  scheduler->runReady();
  scheduler->advance(300ms);
  queue->enqueue(click("A", CommandSource::assistant), std::nullopt);  // sleeps until 0.8 s
  scheduler->advance(200ms);
  queue->enqueue(click("H2"), std::nullopt);  // taken when the sleep ends; pause now ends at 1.3 s
  scheduler->advance(2s);

  std::vector<std::pair<std::string, Date>> expected{
      {"H1", start}, {"H2", start + 800ms}, {"A", start + 1300ms}};
  EXPECT_EQ(executor->executedAt, expected);
}

TEST_F(CommandQueueFlowTest, ACommandExpiresOnlyWhenItWaitedStrictlyLongerThanFiveSeconds) {
  struct Case {
    Date::duration waited;
    bool expires;
  };
  const Case cases[] = {{4999ms, false}, {5s, false}, {5s + 1ns, true}, {60s, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::nanoseconds>(c.waited).count());
    reset();
    auto command = click("A");
    queue->enqueue(command, std::nullopt);
    clock.advance(c.waited);
    scheduler->runReady();
    EXPECT_EQ(testing::describe(queue->result(command.id)), c.expires ? "expired queue_timeout" : "succeeded");
    EXPECT_EQ(executor->executedAt.size(), c.expires ? 0u : 1u);
  }
}

TEST_F(CommandQueueFlowTest, KeystrokesWaitingBehindTheirSessionsTextDoNotAgeMeanwhile) {
  // A device types a long text (60 s); while it runs, commands arrive from it
  // and from others. Only that device's keyboard commands wait it out.
  const Uuid phone = Uuid::random();
  const Uuid otherPhone = Uuid::random();
  auto text = command("T", CommandSource::human, CommandKind::textSubmit, {{"text", "long"}, {"mode", "key"}});
  auto enter = command("Enter", CommandSource::human, CommandKind::shortcut, {{"combo", "enter"}});
  auto more = command("More", CommandSource::human, CommandKind::textSubmit, {{"text", "ls"}, {"mode", "key"}});
  auto click = this->click("Click");
  auto othersEnter = command("OthersEnter", CommandSource::human, CommandKind::shortcut, {{"combo", "enter"}});
  auto assistants = command("Assistant", CommandSource::assistant, CommandKind::shortcut, {{"combo", "enter"}});
  executor->behaviour = [&](const ControlCommand& c) {
    if (c.id != text.id) return;
    clock.advance(1s);
    queue->enqueue(enter, std::nullopt, phone);
    queue->enqueue(click, std::nullopt, phone);
    queue->enqueue(othersEnter, std::nullopt, otherPhone);
    queue->enqueue(assistants, std::nullopt);
    clock.advance(30s);
    queue->enqueue(more, std::nullopt, phone);
    clock.advance(29s);
  };
  queue->enqueue(text, std::nullopt, phone);
  scheduler->advance(2s);

  EXPECT_EQ(testing::describe(queue->result(text.id)), "succeeded");
  EXPECT_EQ(testing::describe(queue->result(enter.id)), "succeeded");
  EXPECT_EQ(testing::describe(queue->result(more.id)), "succeeded");
  EXPECT_EQ(testing::describe(queue->result(click.id)), "expired queue_timeout");
  EXPECT_EQ(testing::describe(queue->result(othersEnter.id)), "expired queue_timeout");
  EXPECT_EQ(testing::describe(queue->result(assistants.id)), "expired queue_timeout");
}

TEST_F(CommandQueueFlowTest, OnlyTheTimeBehindItsOwnSessionsTextIsExcused) {
  // The Enter waits 2 s behind its own text, then behind another device's
  // text; what it waits beyond its own text counts as usual.
  struct Case {
    Date::duration othersTextTakes;
    const char* outcome;
  };
  const Case cases[] = {{5s, "succeeded"}, {5001ms, "expired queue_timeout"}};
  for (const Case& c : cases) {
    reset();
    const Uuid phone = Uuid::random();
    const Uuid otherPhone = Uuid::random();
    auto text = command("T", CommandSource::human, CommandKind::textSubmit, {{"text", "long"}, {"mode", "key"}});
    auto othersText = command("U", CommandSource::human, CommandKind::textSubmit, {{"text", "x"}, {"mode", "key"}});
    auto enter = command("Enter", CommandSource::human, CommandKind::shortcut, {{"combo", "enter"}});
    executor->behaviour = [&](const ControlCommand& cmd) {
      if (cmd.id == text.id) {
        queue->enqueue(enter, std::nullopt, phone);
        clock.advance(2s);
        queue->enqueue(othersText, std::nullopt, otherPhone);  // newest: runs before the Enter
      } else if (cmd.id == othersText.id) {
        clock.advance(c.othersTextTakes);
      }
    };
    queue->enqueue(text, std::nullopt, phone);
    scheduler->advance(1s);
    EXPECT_EQ(testing::describe(queue->result(othersText.id)), "succeeded");
    EXPECT_EQ(testing::describe(queue->result(enter.id)), c.outcome);
  }
}

TEST_F(CommandQueueFlowTest, AnApprovedCommandsAgeCountsFromItsApproval) {
  struct Case {
    Date::duration afterApproval;
    const char* outcome;
  };
  const Case cases[] = {{5s, "succeeded"}, {5001ms, "expired queue_timeout"}};
  for (const Case& c : cases) {
    reset();
    auto command = dangerousShortcut("A");
    queue->enqueue(command, std::nullopt);
    clock.advance(10s);
    queue->approve(command.id, std::nullopt);
    clock.advance(c.afterApproval);  // 15 s or more after creation
    scheduler->runReady();
    EXPECT_EQ(testing::describe(queue->result(command.id)), c.outcome);
  }
}

}  // namespace
}  // namespace qmz
