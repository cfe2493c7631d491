// Typing into clients as they read: real toolkit programs answer the pings
// that tell the host they have read their keys, and a client that stops
// reading ends the text before a character it could read wrong, and the
// Enter sent behind that text with it.
#include <gtest/gtest.h>

#include "audit/AuditRecord.hpp"
#include "base/ManualScheduler.hpp"
#include "base/TimerScheduler.hpp"
#include "commands/AIEventHub.hpp"
#include "commands/CommandExecutor.hpp"
#include "commands/CommandQueue.hpp"
#include "commands/InputInjector.hpp"
#include "desktop/X11Clipboard.hpp"
#include "desktop/X11EventPoster.hpp"
#include "protocol/ControlCommand.hpp"
#include "support/TestWindow.hpp"
#include "support/TypingClients.hpp"
#include "support/VirtualDesktop.hpp"

#include <thread>

namespace qmz {
namespace {

using namespace std::chrono_literals;
using testing::drawnFrom;
using testing::EntryApp;
using testing::kana;
using testing::TestWindow;

class NoAudit final : public AuditWriter {
 public:
  void append(const AuditRecord&) override {}
};

ControlCommand typing(const std::string& text) {
  return ControlCommand{Uuid::random(), CommandSource::human, 100, CommandKind::textSubmit,
                        {{"text", text}, {"mode", "key"}}, false, std::chrono::system_clock::now()};
}

/// The command's result once it has one beyond queued and running; none
/// when it still has none after `timeout`.
std::optional<CommandResult> finalResult(CommandQueue& queue, const Uuid& id, std::chrono::seconds timeout) {
  for (auto deadline = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < deadline;) {
    auto result = queue.result(id);
    if (result && result->status != CommandStatus::queued && result->status != CommandStatus::running) return result;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

ControlCommand pressing(const std::string& combo) {
  return ControlCommand{Uuid::random(), CommandSource::human, 100, CommandKind::shortcut, {{"combo", combo}}, false,
                        std::chrono::system_clock::now()};
}

class TypingReaders : public ::testing::Test {
 protected:
  void SetUp() override { QMZ_REQUIRE_DESKTOP(); }

  /// An injector over a poster with `options` (the test's timer added).
  void usePoster(X11EventPoster::Options options) {
    options.scheduler = &scheduler_;
    options.clock = &clock_;
    poster_ = std::make_shared<X11EventPoster>(options);
    injector_ = std::make_unique<InputInjector>(poster_, std::make_shared<X11Clipboard>(), scheduler_,
                                                InputInjector::Options{.logLine = [](const std::string&) {}});
  }

  /// Types a few characters into `client` and waits until it has answered a
  /// ping: from then on the host knows it for a client that answers. A
  /// loaded client may read the keys before the ping that follows them.
  void makeKnownAsAnswering(TestWindow& client, std::uint64_t seed) {
    const std::string first = drawnFrom(kana(10), 10, seed);
    injector_->execute(typing(first), {});
    ASSERT_TRUE(client.waitUntil([&](const auto& events) { return testing::typedTextOf(events) == first; }, 60s));
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         client.pingsAnswered() == 0 && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(client.pingsAnswered(), 0) << "the client never answered a ping";
    client.clear();
  }

  /// A command queue that runs commands with the injector.
  std::shared_ptr<CommandQueue> makeQueue() {
    auto queue = CommandQueue::create(std::make_shared<NoAudit>(), std::make_shared<AIEventHub>(), timers_);
    queue->bindExecutor(std::shared_ptr<CommandExecutor>(injector_.get(), [](CommandExecutor*) {}));
    return queue;
  }

  ManualClock clock_;
  ManualScheduler scheduler_{clock_};
  TimerScheduler timers_{"qmz.timer"};
  std::shared_ptr<X11EventPoster> poster_;
  std::unique_ptr<InputInjector> injector_;
};

TEST_F(TypingReaders, GtkAndQtProgramsAnswerThePingsSoSpareKeysAreReusedOnTheirWord) {
  // No fallback within the test's time: each reused key waits for the
  // program's answer, or the text never arrives.
  usePoster({.spareKeyReuseAfter = 10min, .clientAnswerWait = 10min});
  // More distinct characters the layout lacks than there are places on the
  // spare keys: hiragana and katakana, all assigned (toolkits drop the
  // block's unassigned code points).
  std::u32string pool = kana(86);
  for (char32_t cp = 0x30A1; cp < 0x30C9; ++cp) pool.push_back(cp);
  const std::string text = drawnFrom(pool, 200, 13);
  const struct {
    const char* name;
    const char* program;
  } programs[] = {{"GTK 3", testing::kGtkEntry}, {"Qt 6", testing::kQtEntry}};
  bool ran = false;
  for (const auto& p : programs) {
    if (p.program == nullptr) continue;
    ran = true;
    EntryApp entry(p.program);
    ASSERT_TRUE(entry.started()) << p.name;
    ASSERT_TRUE(entry.awaitLine([](const std::string& line) { return line == "focused"; }, 60s)) << p.name;
    // The program writes its whole text on every change: read while typing.
    std::jthread typist([&](std::stop_token stop) {
      try {
        injector_->execute(typing(text), stop);
      } catch (const CommandStoppedError&) {
        // stopped below, once the text did not come
      }
    });
    const bool arrived = entry.awaitLine([&](const std::string& line) { return line == "text:" + text; }, 120s);
    typist.request_stop();
    typist.join();
    EXPECT_TRUE(arrived) << p.name << ": " << entry.text();
  }
  if (!ran) GTEST_SKIP() << "neither the GTK 3 nor the Qt 6 test entry was built (libgtk-3-dev, qt6-base-dev missing)";
}

TEST_F(TypingReaders, AClientThatStopsReadingEndsTheTextFailedWithoutAWrongCharacter) {
  usePoster({.clientAnswerWait = 3s});
  TestWindow client({.x = 200, .y = 150, .width = 400, .height = 300, .answersPings = true});
  ASSERT_TRUE(client.focus(60s));
  // It answers while it reads: the host knows it for a client that answers.
  makeKnownAsAnswering(client, 3);
  if (HasFatalFailure()) return;

  auto queue = makeQueue();
  // Then it reads nothing more, while the text needs its keys again.
  client.holdEvents(true);
  const std::string text = drawnFrom(kana(90), 150, 17);
  const ControlCommand command = typing(text);
  queue->enqueue(command, std::nullopt);
  std::optional<CommandResult> result;
  for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
    result = queue->result(command.id);
    if (result && result->status != CommandStatus::queued && result->status != CommandStatus::running) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(rawValue(result->status), "failed");
  EXPECT_EQ(result->errorCode ? result->errorCode->rawValue() : "", "execution_failed");

  // Once it reads again, it reads what was sent up to where the text ended.
  client.holdEvents(false);
  std::string read;
  for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
    const std::string now = client.typedText();
    if (!now.empty() && now == read) break;  // nothing more came in the last two seconds
    read = now;
    std::this_thread::sleep_for(2s);
  }
  // Both readings from one list of events: a loaded client may still be
  // catching up, and two lists taken apart would differ by what came between.
  const auto events = client.events();
  read = testing::typedTextOf(events);
  EXPECT_FALSE(read.empty());
  EXPECT_LT(read.size(), text.size());
  EXPECT_EQ(read, text.substr(0, read.size()));
  EXPECT_EQ(testing::coreTypedTextOf(events), read);
}

TEST_F(TypingReaders, TheEnterSentBehindATextThatEndsFailedIsNeverTyped) {
  usePoster({.clientAnswerWait = 3s});
  TestWindow client({.x = 200, .y = 150, .width = 400, .height = 300, .answersPings = true});
  ASSERT_TRUE(client.focus(60s));
  makeKnownAsAnswering(client, 5);
  if (HasFatalFailure()) return;

  auto queue = makeQueue();
  const auto finalStatus = [&](const Uuid& id) {
    const auto result = finalResult(*queue, id, 60s);
    if (!result) return std::string("none");
    return std::string(rawValue(result->status)) + (result->errorCode ? " " + result->errorCode->rawValue() : "");
  };

  // The phone types a command line and sends its Enter while it is typed;
  // the client stops reading midway, so the line is cut.
  const Uuid session = Uuid::random();
  client.holdEvents(true);
  const ControlCommand line = typing(drawnFrom(kana(90), 150, 23));
  queue->enqueue(line, std::nullopt, session);
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       queue->result(line.id)->status == CommandStatus::queued && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(2ms);
  }
  const ControlCommand enter = pressing("enter");
  queue->enqueue(enter, std::nullopt, session);
  EXPECT_EQ(finalStatus(line.id), "failed execution_failed");
  EXPECT_EQ(finalStatus(enter.id), "expired queue_timeout");

  // Once it reads again, it reads the cut line and no Enter.
  client.holdEvents(false);
  std::string read;
  for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
    const std::string now = client.typedText();
    if (!now.empty() && now == read) break;  // nothing more came in the last two seconds
    read = now;
    std::this_thread::sleep_for(2s);
  }
  read = client.typedText();
  EXPECT_FALSE(read.empty());
  EXPECT_LT(read.size(), line.args.at("text").size());
  EXPECT_EQ(read.find('\n'), std::string::npos) << "the Enter was typed";
  EXPECT_EQ(read, line.args.at("text").substr(0, read.size()));
}

TEST_F(TypingReaders, AStoppedClientKeepsItsKeysUnreadWhileAnotherClientGetsItsTextAtOnce) {
  // A client silent this long has stopped reading; a text to another client
  // that waited on it would end failed.
  usePoster({.clientAnswerWait = 10s});
  const struct {
    const char* name;
    std::string stoppedText;  // typed to the client while it reads nothing
  } cases[] = {
      {"30 characters", drawnFrom(kana(90), 30, 21)},
      // More than its share of the spare keys: its own text waits for it.
      {"100 characters", drawnFrom(kana(90), 100, 23)},
  };
  const std::string text = drawnFrom(kana(150), 300, 11);
  auto queue = makeQueue();
  for (const auto& c : cases) {
    TestWindow stopped({.x = 100, .y = 100, .width = 300, .height = 200, .answersPings = true});
    TestWindow reading({.x = 500, .y = 100, .width = 300, .height = 200, .answersPings = true});
    // It answers while it reads: the host knows it for a client that answers.
    ASSERT_TRUE(stopped.focus(60s)) << c.name;
    const std::string first = drawnFrom(kana(10), 5, 3);
    injector_->execute(typing(first), {});
    ASSERT_TRUE(stopped.waitUntil([&](const auto& events) { return testing::typedTextOf(events) == first; }, 60s));
    ASSERT_GT(stopped.pingsAnswered(), 0) << "its text ended before it answered";
    stopped.clear();

    // Then it reads nothing more; a text is typed to it, which it never
    // reads: not reported typed.
    stopped.holdEvents(true);
    const ControlCommand toStopped = typing(c.stoppedText);
    queue->enqueue(toStopped, std::nullopt);
    const auto stoppedResult = finalResult(*queue, toStopped.id, 60s);
    ASSERT_TRUE(stoppedResult.has_value()) << c.name;
    EXPECT_EQ(rawValue(stoppedResult->status), "failed") << c.name;

    // The user goes on to the other window.
    ASSERT_TRUE(reading.focus(60s)) << c.name;

    // The other window gets its text and the Enter after it, every character right.
    reading.clear();
    const ControlCommand toReading = typing(text);
    const ControlCommand enter = pressing("enter");
    queue->enqueue(toReading, std::nullopt);
    // The Enter is sent while the text is being typed, as a phone sends it.
    for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
      if (auto result = queue->result(toReading.id); result && result->status != CommandStatus::queued) break;
      std::this_thread::sleep_for(1ms);
    }
    queue->enqueue(enter, std::nullopt);
    EXPECT_TRUE(reading.waitUntil([&](const auto& events) {
      return testing::typedTextOf(events).size() >= text.size() + 1;
    }, 60s)) << c.name << ": " << reading.typedText().size() << " of " << text.size() + 1 << " bytes arrived";
    EXPECT_EQ(reading.typedText(), text + "\n") << c.name;
    EXPECT_EQ(testing::coreTypedTextOf(reading.events()), text + "\n") << c.name;
    for (const ControlCommand* command : {&toReading, &enter}) {
      const auto result = finalResult(*queue, command->id, 60s);
      ASSERT_TRUE(result.has_value()) << c.name;
      EXPECT_EQ(rawValue(result->status), "succeeded") << c.name << " " << rawValue(command->kind);
    }

    // Once the stopped client reads again, it reads what was sent to it,
    // with the characters it was sent: its keys kept them, the idle time
    // having passed meanwhile.
    scheduler_.advance(X11EventPoster::Options{}.spareKeysIdle);
    stopped.holdEvents(false);
    std::string read;
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
      const std::string now = stopped.typedText();
      if (now.size() >= c.stoppedText.size() || (!now.empty() && now == read)) break;
      read = now;
      std::this_thread::sleep_for(2s);  // nothing more came in the last two seconds
    }
    const auto events = stopped.events();
    read = testing::typedTextOf(events);
    EXPECT_FALSE(read.empty()) << c.name;
    EXPECT_EQ(read, c.stoppedText.substr(0, read.size())) << c.name;
    EXPECT_EQ(testing::coreTypedTextOf(events), read) << c.name;
    scheduler_.advance(X11EventPoster::Options{}.spareKeysIdle);
  }
}

TEST_F(TypingReaders, ATextEndsFailedOnceTheFocusLeavesItsWindowAndTypesNothingIntoTheNext) {
  usePoster({.clientAnswerWait = 3s});
  const struct {
    const char* name;
    bool answersPings;  // the window typed into answers pings (GTK, Qt), or not (xterm)
    bool closed;        // it closes mid-text; else the user goes on to the other window
  } cases[] = {
      {"closed, answers no pings", false, true},
      {"another focused, answers no pings", false, false},
      {"another focused, answers pings", true, false},
  };
  // An ASCII text is typed in one run on the layout's own keys.
  std::string text;
  while (text.size() < InputInjector::maxTypedGraphemes) text += "echo quillmere; ";
  text.resize(InputInjector::maxTypedGraphemes);
  auto queue = makeQueue();
  const auto finalStatus = [&](const Uuid& id) {
    const auto result = finalResult(*queue, id, 60s);
    if (!result) return std::string("none");
    return std::string(rawValue(result->status)) + (result->errorCode ? " " + result->errorCode->rawValue() : "");
  };
  for (const auto& c : cases) {
    TestWindow behind({.x = 100, .y = 100, .width = 500, .height = 300});
    auto typedInto = std::make_unique<TestWindow>(
        TestWindow::Options{.x = 150, .y = 150, .width = 400, .height = 300, .answersPings = c.answersPings});
    ASSERT_TRUE(typedInto->focus(60s)) << c.name;

    // The phone sends the text and, while it is typed, its Enter.
    const Uuid session = Uuid::random();
    const ControlCommand line = typing(text);
    queue->enqueue(line, std::nullopt, session);
    ASSERT_TRUE(typedInto->waitUntil([](const auto& events) { return testing::typedTextOf(events).size() >= 20; },
                                     60s))
        << c.name;
    const ControlCommand enter = pressing("enter");
    queue->enqueue(enter, std::nullopt, session);
    if (c.closed) {
      typedInto.reset();
    } else {
      ASSERT_TRUE(behind.focus(60s)) << c.name;
    }
    EXPECT_EQ(finalStatus(line.id), "failed execution_failed") << c.name;
    EXPECT_EQ(finalStatus(enter.id), "expired queue_timeout") << c.name;

    // A mark typed into the other window once it has the focus: what it
    // read before the mark is all it was sent before.
    ASSERT_TRUE(behind.focus(60s)) << c.name;
    injector_->execute(typing("#"), {});
    ASSERT_TRUE(behind.waitUntil([](const auto& events) { return testing::typedTextOf(events).find('#') !=
                                                                 std::string::npos; },
                                 60s))
        << c.name;
    EXPECT_EQ(behind.typedText(), "#") << c.name << ": the rest of the text reached the other window";
    if (typedInto) {
      const std::string read = typedInto->typedText();
      EXPECT_LT(read.size(), text.size()) << c.name;
      EXPECT_EQ(read, text.substr(0, read.size())) << c.name;
    }
  }
}

}  // namespace
}  // namespace qmz
