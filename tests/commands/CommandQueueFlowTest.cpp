// The life of a command through the queue: the records, events and audit
// lines of every path in order, and the ordering, pause and expiry rules.

#include <gtest/gtest.h>

#include <sstream>

#include "commands/InputInjectError.hpp"
#include "commands/QueueTestSupport.hpp"

namespace qmz {
namespace {

using namespace std::chrono_literals;
using testing::QueueFixture;

// Tests the command queue through its fixture: each test enqueues, approves or rejects commands,
// moves the fake clock or the fake scheduler, and then checks what the queue left behind. The
// evidence is the journal's ordered event and audit lines, the audit records, the sink's JSON
// frames, the executor's executedAt list and the queue's result for each command id. The clock's
// advance moves time without firing timers, while the scheduler's advance also fires the timers
// that fall due on the way. Table-driven tests call reset() before each case, so every case starts
// from an empty queue and journal.
class CommandQueueFlowTest : public QueueFixture {};

TEST_F(CommandQueueFlowTest, EveryPathWritesItsResultsEventsAndAuditRecordsInOrder) {
  // One row per path through the queue: a label for SCOPED_TRACE, the actions to perform on the
  // fixture, and the exact journal lines those actions must produce, in order.
  struct Case {
    const char* path;
    std::function<void(CommandQueueFlowTest&)> act;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"queued directly and executed",
       [](auto& t) {
         // The remote address given at enqueue shows up only on the first queued audit line; later
         // audit lines of the same command carry no address.
         t.queue->enqueue(t.click("A"), "10.0.0.2");
         // runReady runs only what is due now, and the command is due at once because it is a
         // human one.
         t.scheduler->runReady();
       },
       {"audit queued A human 10.0.0.2",
        "event command_result A running (result running)",
        "exec A",
        "event command_result A succeeded (result succeeded)",
        "audit succeeded A human"}},
      {"executor fails",
       [](auto& t) {
         // The thrown error's own code, event_create_failed, becomes the error code in the failed
         // result.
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
         // A non-numeric x is rejected before the executor is called, which is why the expected
         // lines have no "exec A".
         t.queue->enqueue(t.command("A", CommandSource::human, CommandKind::pointerClick, {{"x", "abc"}}), "10.0.0.2");
         t.scheduler->runReady();
       },
       {"audit queued A human 10.0.0.2",
        "event command_result A running (result running)",
        "event command_result A failed unsupported_args (result failed)",
        "audit failed A human"}},
      {"no executor bound: succeeds without effect",
       [](auto& t) {
         // With no executor bound, the command still goes through running to succeeded, but no
         // "exec" line is written.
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
         // Assistant text is not passed to the executor even though one is bound. Instead it is
         // published as a human_instruction event, and that event is written before the succeeded
         // audit line.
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
         // A dangerous shortcut is parked: its approval_required event comes before its own queued
         // audit line, and its audit source is ai.
         auto command = t.dangerousShortcut("A");
         t.queue->enqueue(command, "127.0.0.1");
         t.scheduler->runReady();
         // Approval writes a second queued audit line, this time as human with the approver's
         // address. The command then runs straight away within the approve call, so the runReady
         // before it had nothing to do.
         t.queue->approve(command.id, "10.0.0.2");
         // The scheduler's advance fires the parked command's approval timer, which must see the
         // command already gone and write nothing.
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
         // Rejection ends the command at once: the approver's address goes on the rejected audit
         // line, and no running event is written.
         t.queue->reject(command.id, "10.0.0.2");
         t.scheduler->advance(20s);
       },
       {"event approval_required A queued (result queued)",
        "audit queued A ai 127.0.0.1",
        "event command_result A rejected rejected_by_user (result rejected)",
        "audit rejected A ai 10.0.0.2"}},
      {"parked, approval timed out",
       [](auto& t) {
         // The approval window is 15 s: at 14999 ms nothing has happened, and exactly 1 ms later
         // the timer rejects the command with approval_timeout.
         t.queue->enqueue(t.dangerousShortcut("A"), "127.0.0.1");
         t.scheduler->advance(14999ms);
         // The marker goes into the journal between the two advances, so the expected lines prove
         // that the rejection came only after the final millisecond.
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
         // The clock is moved without firing timers, so the command is 5001 ms old when runReady
         // first looks at it. It ends expired without ever getting a running event.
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
    // reset() clears the queue, the fakes and the journal, so the lines of one case never leak
    // into the next.
    reset();
    c.act(*this);
    // journal.take() returns the lines written so far and empties the journal.
    EXPECT_EQ(journal.take(), c.expected);
  }
}

TEST_F(CommandQueueFlowTest, RecordsCarryTheCommandAndTheTimeTheyWereMade) {
  auto command = dangerousShortcut("A");
  // The clock moves before the enqueue, so the first record's timestamp is the enqueue time
  // (createdAt + 3 s), not the time the command was made.
  clock.advance(3s);
  queue->enqueue(command, "127.0.0.1");
  clock.advance(2s);
  // Approving with no address leaves remoteAddress empty on the second queued record. The
  // scheduler never runs here, so there are exactly two records.
  queue->approve(command.id, std::nullopt);
  ASSERT_EQ(audit->records.size(), 2u);
  EXPECT_EQ(audit->records[0].timestamp, command.createdAt + 3s);
  EXPECT_EQ(audit->records[0].kind, CommandKind::shortcut);
  EXPECT_EQ(audit->records[0].commandID, command.id);
  EXPECT_EQ(audit->records[1].timestamp, command.createdAt + 5s);
  EXPECT_FALSE(audit->records[1].remoteAddress);

  // The first frame is the approval_required event. Its timestamp is the enqueue time floored to
  // whole seconds, for example createdAt + 3 s with any fraction of a second dropped.
  AIEvent event = decodeJson<AIEvent>(sink->frames.at(0));
  EXPECT_EQ(event.timestamp, std::chrono::floor<std::chrono::seconds>(command.createdAt + 3s));
  EXPECT_FALSE(event.captureTarget);
  EXPECT_FALSE(event.errorCode);
  EXPECT_FALSE(event.text);
}

TEST_F(CommandQueueFlowTest, HumanCommandsRunInArrivalOrderThenAssistantsInArrivalOrderAfterThePause) {
  const Date start = clock.now();
  // Assistant and human commands are interleaved here. Every human command runs at once, while the
  // assistant commands keep their own order and wait for the pause after the last human run.
  queue->enqueue(click("A1", CommandSource::assistant), std::nullopt);
  queue->enqueue(click("H1"), std::nullopt);
  queue->enqueue(click("A2", CommandSource::assistant), std::nullopt);
  queue->enqueue(click("H2"), std::nullopt);
  queue->enqueue(click("H3"), std::nullopt);
  scheduler->advance(2s);

  std::vector<std::pair<std::string, Date>> expected{
      {"H1", start}, {"H2", start}, {"H3", start}, {"A1", start + 800ms}, {"A2", start + 800ms}};
  EXPECT_EQ(executor->executedAt, expected);
}

TEST_F(CommandQueueFlowTest, APhonesKeystrokesSentWhileItsTextIsTypedArriveInTheOrderSent) {
  // The phone types a text; while it runs, the user presses "a" to "t" 30 ms
  // apart and an assistant's command comes in between. The keys follow the
  // text in the order pressed, the assistant's command after them.
  const Uuid phone = Uuid::random();
  auto text = command("T", CommandSource::human, CommandKind::textSubmit, {{"text", "long"}, {"mode", "key"}});
  std::vector<std::string> order{"T"};
  // The behaviour acts only during T's run, so the twenty keys and the assistant's command all
  // arrive while T is still being typed.
  executor->behaviour = [&](const ControlCommand& c) {
    if (c.id != text.id) return;
    for (char key = 'a'; key <= 't'; ++key) {
      const std::string name(1, key);
      // The keys are sent under the same session as the text. Their 20 × 30 ms = 600 ms of arrival
      // time stays below the 5 s age limit either way.
      queue->enqueue(command(name, CommandSource::human, CommandKind::shortcut, {{"combo", name}}), std::nullopt,
                     phone);
      order.push_back(name);
      if (key == 'j') queue->enqueue(click("Assistant", CommandSource::assistant), std::nullopt);
      clock.advance(30ms);
    }
  };
  queue->enqueue(text, std::nullopt, phone);
  scheduler->advance(2s);
  // The expected order puts the assistant's command after every key, even though it arrived after
  // "j".
  order.push_back("Assistant");

  std::vector<std::string> executed;
  // Only the names are compared; the times depend on the pause and are checked elsewhere.
  for (const auto& [name, at] : executor->executedAt) executed.push_back(name);
  EXPECT_EQ(executed, order);
}

TEST_F(CommandQueueFlowTest, AssistantCommandsWaitOutThePauseThatFollowsTheLastHumanCommand) {
  struct Case {
    const char* name;
    Date::duration assistantArrives;
    Date::duration runsAt;
  };
  // An assistant command arriving at time t after the human run executes at max(t, 800 ms). For
  // example, arriving at 300 ms means running at 800 ms, and arriving at exactly 800 ms runs at
  // once.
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
    // The scheduler's advance also moves the clock, as the expected start + runsAt times show.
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
  // The pause is kept as an 800 ms wait on the scheduler and not as a wall-clock deadline. That is
  // why stepping the clock back an hour still lets the assistant's command run after 800 ms.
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
  // H2 arrives 300 ms into the pause and still runs in that same runReady, at start + 300 ms.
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
  // The limit is strict: waiting exactly 5 s still runs the command, and a single nanosecond more
  // makes it expire.
  const Case cases[] = {{4999ms, false}, {5s, false}, {5s + 1ns, true}, {60s, true}};
  for (const Case& c : cases) {
    // The wait is traced as a nanosecond count, which is a plain number the trace can print.
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::nanoseconds>(c.waited).count());
    reset();
    auto command = click("A");
    queue->enqueue(command, std::nullopt);
    // Moving only the clock lets the command age without any timer or run happening in between.
    clock.advance(c.waited);
    scheduler->runReady();
    EXPECT_EQ(testing::describe(queue->result(command.id)), c.expires ? "expired queue_timeout" : "succeeded");
    EXPECT_EQ(executor->executedAt.size(), c.expires ? 0u : 1u);
  }
}

TEST_F(CommandQueueFlowTest, CommandsWaitingBehindAnyonesTextDoNotAgeMeanwhile) {
  // A text is typed for 60 s; while it runs, commands arrive from the phone,
  // another phone and the assistant. Every command waits it out, whoever
  // sent the text: a tap sent behind it is meant to come after it.
  const Uuid phone = Uuid::random();
  const Uuid otherPhone = Uuid::random();
  struct Case {
    const char* sender;
    CommandSource source;
    std::optional<Uuid> session;
  };
  const Case cases[] = {
      {"the phone's own text", CommandSource::human, phone},
      {"another phone's text", CommandSource::human, otherPhone},
      {"an assistant's approved text", CommandSource::assistant, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sender);
    reset();
    // The last argument is true only in the assistant's case. That text is parked and is approved
    // at 321 before it can run.
    auto text = command("T", c.source, CommandKind::textSubmit, {{"text", "long"}, {"mode", "key"}}, !c.session);
    auto enter = command("Enter", CommandSource::human, CommandKind::shortcut, {{"combo", "enter"}});
    auto more = command("More", CommandSource::human, CommandKind::textSubmit, {{"text", "ls"}, {"mode", "key"}});
    auto click = this->click("Click");
    auto othersEnter = command("OthersEnter", CommandSource::human, CommandKind::shortcut, {{"combo", "enter"}});
    auto assistants = command("Assistant", CommandSource::assistant, CommandKind::shortcut, {{"combo", "enter"}});
    // The text's run takes 60 s of clock time in total, so the commands sent 1 s into it have
    // waited 59 s by the time it ends, far past 5 s. Every one of them must still succeed.
    executor->behaviour = [&](const ControlCommand& cmd) {
      if (cmd.id != text.id) return;
      clock.advance(1s);
      queue->enqueue(enter, std::nullopt, phone);
      queue->enqueue(click, std::nullopt, phone);
      queue->enqueue(othersEnter, std::nullopt, otherPhone);
      queue->enqueue(assistants, std::nullopt);
      clock.advance(30s);
      // More arrives 31 s into the run and so still waits 29 s behind the text, which is likewise
      // not counted.
      queue->enqueue(more, std::nullopt, phone);
      clock.advance(29s);
    };
    queue->enqueue(text, std::nullopt, c.session);
    if (!c.session) queue->approve(text.id, std::nullopt);
    scheduler->advance(2s);

    EXPECT_EQ(testing::describe(queue->result(text.id)), "succeeded");
    EXPECT_EQ(testing::describe(queue->result(enter.id)), "succeeded");
    EXPECT_EQ(testing::describe(queue->result(more.id)), "succeeded");
    EXPECT_EQ(testing::describe(queue->result(othersEnter.id)), "succeeded");
    EXPECT_EQ(testing::describe(queue->result(assistants.id)), "succeeded");
    EXPECT_EQ(testing::describe(queue->result(click.id)), "succeeded");
  }
}

TEST_F(CommandQueueFlowTest, AnExpiredTapEndsTheKeystrokesItsSessionSentBehindIt) {
  // Another phone's command holds the queue 6 s: the tap behind it expires
  // unrun, so the text and Enter sent behind the tap (fresh themselves) would
  // go to the window the tap was to leave. They end unrun too; another phone's keys and the phone's own
  // later answer run.
  const Uuid phone = Uuid::random();
  const Uuid otherPhone = Uuid::random();
  auto slow = command("Slow", CommandSource::human, CommandKind::pointerMove, {{"x", "1"}, {"y", "1"}});
  auto tap = this->click("Tap");
  auto text = command("T", CommandSource::human, CommandKind::textSubmit, {{"text", "ls"}, {"mode", "key"}});
  auto enter = command("Enter", CommandSource::human, CommandKind::shortcut, {{"combo", "enter"}});
  auto othersEnter = command("OthersEnter", CommandSource::human, CommandKind::shortcut, {{"combo", "enter"}});
  auto later = command("Later", CommandSource::human, CommandKind::textSubmit, {{"text", "pwd"}, {"mode", "key"}});
  executor->behaviour = [&](const ControlCommand& cmd) {
    if (cmd.id != slow.id) return;
    // The tap arrives while the other phone's command runs, and that run takes 6 s, so the tap is
    // over the 5 s limit when it is taken.
    queue->enqueue(tap, std::nullopt, phone);
    clock.advance(6s);
    // Text and Enter arrive at the end of Slow's run and are 0 s old when taken, so only their
    // place behind the expired tap of their session ends them.
    queue->enqueue(text, std::nullopt, phone);
    queue->enqueue(enter, std::nullopt, phone);
    queue->enqueue(othersEnter, std::nullopt, otherPhone);
  };
  queue->enqueue(slow, std::nullopt, otherPhone);
  scheduler->advance(2s);
  // Later is sent once the tap's expiry is known, so it is not ended with it.
  queue->enqueue(later, std::nullopt, phone);
  scheduler->advance(2s);

  EXPECT_EQ(testing::describe(queue->result(tap.id)), "expired queue_timeout");
  EXPECT_EQ(testing::describe(queue->result(text.id)), "expired queue_timeout");
  EXPECT_EQ(testing::describe(queue->result(enter.id)), "expired queue_timeout");
  EXPECT_EQ(testing::describe(queue->result(othersEnter.id)), "succeeded");
  EXPECT_EQ(testing::describe(queue->result(later.id)), "succeeded");
}

TEST_F(CommandQueueFlowTest, OnlyTheWaitBehindATextOrTheSessionsOwnCommandsIsExcused) {
  // The Enter waits 2 s behind a text, then behind a pointer command sent
  // before it: its own phone's, which it follows, or another phone's, whose
  // time beyond the text counts as usual.
  struct Case {
    const char* clickFrom;
    Date::duration clickTakes;
    const char* outcome;
  };
  // Enter always waits 2 s behind the text, and that time is excused. Behind its own phone's
  // click, even a 9 s wait is excused. Behind another phone's click, 5 s passes and 5001 ms
  // expires, so that click's time counts in full.
  const Case cases[] = {{"the same phone", 5s, "succeeded"},
                        {"the same phone", 9s, "succeeded"},
                        {"another phone", 5s, "succeeded"},
                        {"another phone", 5001ms, "expired queue_timeout"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clickFrom);
    reset();
    const Uuid phone = Uuid::random();
    // This picks whether the click shares Enter's session or comes from a fresh one.
    const Uuid clicker = std::string_view(c.clickFrom) == "the same phone" ? phone : Uuid::random();
    auto text = command("T", CommandSource::human, CommandKind::textSubmit, {{"text", "long"}, {"mode", "key"}});
    auto click = this->click("Click");
    auto enter = command("Enter", CommandSource::human, CommandKind::shortcut, {{"combo", "enter"}});
    executor->behaviour = [&](const ControlCommand& cmd) {
      if (cmd.id == text.id) {
        queue->enqueue(click, std::nullopt, clicker);
        queue->enqueue(enter, std::nullopt, phone);
        clock.advance(2s);
      } else if (cmd.id == click.id) {
        clock.advance(c.clickTakes);
      }
    };
    queue->enqueue(text, std::nullopt, phone);
    // The advance only starts the runs; the clock time the runs themselves add comes from the
    // behaviours.
    scheduler->advance(1s);
    EXPECT_EQ(testing::describe(queue->result(click.id)), "succeeded");
    EXPECT_EQ(testing::describe(queue->result(enter.id)), c.outcome);
  }
}

TEST_F(CommandQueueFlowTest, APhonesKeystrokesBehindItsTextThatWasNotTypedWholeEndUnrun) {
  // While the phone's text runs it sends an Enter, a click and another text;
  // another phone and the assistant send keys too. However the text ends
  // short, only the phone's keyboard commands end with it, right after its
  // end; a key sent once that end is known runs.
  struct Case {
    const char* how;
    // A null textEnds marks the cases where T never reaches the executor: invalid arguments, or
    // expiry before it is taken.
    std::function<void(CommandQueueFlowTest&)> textEnds;  // run at the end of the text's run, or null
    CommandArgs textArgs;
    // With takenLate, Slow's run puts T 4 s + 1.5 s = 5.5 s behind, so T expires, while the
    // followers sent at 4 s are only 1.5 s old.
    bool takenLate = false;  // the text waits 5.5 s behind a pointer command
    const char* textOutcome;
  };
  // The first two cases give the same code, execution_failed, for a generic error and for a stop.
  // The inject error keeps its own code, event_create_failed.
  const Case cases[] = {
      {"the client stopped reading",
       [](auto&) { throw std::runtime_error("the focused client stopped reading"); },
       {{"text", "long"}, {"mode", "key"}}, false, "failed execution_failed"},
      {"stopped", [](auto&) { throw CommandStoppedError(); }, {{"text", "long"}, {"mode", "key"}}, false,
       "failed execution_failed"},
      {"keys could not be made", [](auto&) { throw InputInjectError::eventCreateFailed(); },
       {{"text", "long"}, {"mode", "key"}}, false, "failed event_create_failed"},
      {"invalid arguments, nothing typed", nullptr, {{"text", "long"}, {"mode", "bogus"}}, false,
       "failed unsupported_args"},
      {"expired before it was taken", nullptr, {{"text", "long"}, {"mode", "key"}}, true, "expired queue_timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    reset();
    const Uuid phone = Uuid::random();
    const Uuid otherPhone = Uuid::random();
    auto slow = this->click("Slow");
    auto text = command("T", CommandSource::human, CommandKind::textSubmit, c.textArgs);
    auto enter = command("Enter", CommandSource::human, CommandKind::shortcut, {{"combo", "enter"}});
    auto click = this->click("Click");
    auto more = command("More", CommandSource::human, CommandKind::textSubmit, {{"text", "ls"}, {"mode", "key"}});
    auto othersEnter = command("OthersEnter", CommandSource::human, CommandKind::shortcut, {{"combo", "enter"}});
    auto assistants = command("Assistant", CommandSource::assistant, CommandKind::shortcut, {{"combo", "enter"}});
    auto retry = command("Retry", CommandSource::human, CommandKind::shortcut, {{"combo", "enter"}});
    const auto sendFollowers = [&] {
      queue->enqueue(enter, std::nullopt, phone);
      queue->enqueue(click, std::nullopt, phone);
      queue->enqueue(more, std::nullopt, phone);
      queue->enqueue(othersEnter, std::nullopt, otherPhone);
      queue->enqueue(assistants, std::nullopt);
    };
    executor->behaviour = [&](const ControlCommand& cmd) {
      if (cmd.id == slow.id) {
        queue->enqueue(text, std::nullopt, phone);
        clock.advance(4s);
        // Followers sent here are younger than the text, so only the text's end can end them.
        sendFollowers();  // younger than the text: they would not expire by age
        clock.advance(1500ms);
      } else if (cmd.id == text.id) {
        // Followers sent during the run arrive before the way the text ends is known.
        sendFollowers();
        clock.advance(2s);
        if (c.textEnds) c.textEnds(*this);
      } else if (cmd.id == click.id) {
        // Retry is sent while the click runs, after T's end has already been recorded, so it runs.
        queue->enqueue(retry, std::nullopt, phone);  // the phone has seen the text's end
      }
    };
    if (c.takenLate) {
      // Another phone's: the phone's own command would not age the text.
      queue->enqueue(slow, std::nullopt, otherPhone);
    } else if (c.textEnds) {
      queue->enqueue(text, std::nullopt, phone);
    } else {
      // Invalid arguments: the executor is never reached, so the others are
      // sent before the text's run.
      queue->enqueue(text, std::nullopt, phone);
      sendFollowers();
    }
    // This drops the lines written by the enqueues made before any run.
    journal.take();
    scheduler->advance(2s);  // the commands' own runs move the clock on
    scheduler->advance(1s);  // the assistant's pause after the last key

    EXPECT_EQ(testing::describe(queue->result(text.id)), c.textOutcome);
    // Only the phone's keyboard commands, Enter and More, end with the text. The phone's click,
    // the other phone's key and the assistant's key all run.
    EXPECT_EQ(testing::describe(queue->result(enter.id)), "expired queue_timeout");
    EXPECT_EQ(testing::describe(queue->result(more.id)), "expired queue_timeout");
    EXPECT_EQ(testing::describe(queue->result(click.id)), "succeeded");
    EXPECT_EQ(testing::describe(queue->result(othersEnter.id)), "succeeded");
    EXPECT_EQ(testing::describe(queue->result(assistants.id)), "succeeded");
    EXPECT_EQ(testing::describe(queue->result(retry.id)), "succeeded");
    // The text's end comes first, then the ends of its followers, each with
    // its event and audit record.
    std::vector<std::string> lines;
    for (const std::string& line : journal.take()) {
      // "event command_result <name> <status> …" and "audit <status> <name> …"
      std::istringstream words(line);
      std::string kind, second, name, third;
      // Event lines carry the status in the fourth word and audit lines in the second, so both
      // words are read.
      words >> kind >> second >> name >> third;
      const std::string status = kind == "event" ? third : second;
      // Only the final lines of T, Enter and More are kept; their queued and running lines are
      // skipped.
      if ((name == "T" || name == "Enter" || name == "More") && status != "queued" && status != "running") {
        lines.push_back(line);
      }
    }
    // The status is the first word of the outcome, for example "failed event_create_failed" gives
    // "failed".
    const std::string status = std::string(c.textOutcome).substr(0, std::string(c.textOutcome).find(' '));
    // T's event and audit lines come first, and then those of each follower in the order it was
    // sent.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "event command_result T " + std::string(c.textOutcome) + " (result " + status + ")",
                         "audit " + status + " T human",
                         "event command_result Enter expired queue_timeout (result expired)",
                         "audit expired Enter human",
                         "event command_result More expired queue_timeout (result expired)",
                         "audit expired More human",
                     }));
  }
}

TEST_F(CommandQueueFlowTest, AnApprovedCommandsAgeCountsFromItsApproval) {
  struct Case {
    Date::duration afterApproval;
    const char* outcome;
  };
  // Approval comes 10 s after enqueue, so the command is 15 s old or more when it is taken. It
  // still runs when 5 s have passed since approval, and expires at 5001 ms.
  const Case cases[] = {{5s, "succeeded"}, {5001ms, "expired queue_timeout"}};
  for (const Case& c : cases) {
    reset();
    auto command = dangerousShortcut("A");
    queue->enqueue(command, std::nullopt);
    // The 10 s wait stays within the 15 s approval window, so the command is still parked when
    // approve is called.
    clock.advance(10s);
    queue->approve(command.id, std::nullopt);
    clock.advance(c.afterApproval);  // 15 s or more after creation
    scheduler->runReady();
    EXPECT_EQ(testing::describe(queue->result(command.id)), c.outcome);
  }
}

}  // namespace
}  // namespace qmz
