// Typing into clients as they read: real toolkit programs answer the pings
// that tell the host they have read their keys, and a client that stops
// reading ends the text before a character it could read wrong, and the
// Enter sent behind that text with it; a stopped program holds up no other
// program's text, and reads its own right when it goes on.
#include <gtest/gtest.h>

#include "base/Clock.hpp"
#include "base/ManualScheduler.hpp"
#include "base/TimerScheduler.hpp"
#include "commands/CommandQueue.hpp"
#include "commands/InputInjector.hpp"
#include "desktop/DesktopInputSupport.hpp"
#include "desktop/X11Clipboard.hpp"
#include "desktop/X11EventPoster.hpp"
#include "desktop/XConnection.hpp"
#include "protocol/ControlCommand.hpp"
#include "support/TempFolder.hpp"
#include "support/TerminalReader.hpp"
#include "support/TestWindow.hpp"
#include "support/TypingClients.hpp"
#include "support/VirtualDesktop.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <signal.h>

#include <mutex>
#include <thread>

namespace qmz {
namespace {

using namespace std::chrono_literals;
using testing::drawnFrom;
using testing::EntryApp;
using testing::kana;
using testing::pressing;
using testing::resultPast;
using testing::statusPast;
using testing::typing;
using testing::TestWindow;

/// Hears the answers to the typing's pings, which clients send to the root
/// window where the host hears them too, and tells whose they are.
class PingAnswerWatch {
 public:
  PingAnswerWatch() : connection_(testing::VirtualDesktop::displayName()) {
    Display* display = connection_.display();
    protocols_ = connection_.atom("WM_PROTOCOLS");
    ping_ = connection_.atom("_NET_WM_PING");
    tag_ = connection_.atom("QMZ_TYPING_PING");
    XSelectInput(display, connection_.rootWindow(), SubstructureNotifyMask | StructureNotifyMask);
    XSync(display, False);
  }

  /// Waits until a window of process `pid` has answered one of the
  /// typing's pings since the watch began.
  bool awaitAnswerFrom(pid_t pid, std::chrono::seconds timeout) {
    Display* display = connection_.display();
    for (auto deadline = std::chrono::steady_clock::now() + timeout;;) {
      while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type != ClientMessage || event.xclient.message_type != protocols_ ||
            event.xclient.format != 32 || static_cast<unsigned long>(event.xclient.data.l[0]) != ping_ ||
            static_cast<unsigned long>(event.xclient.data.l[3]) != tag_) {
          continue;
        }
        XErrorTrap trap(connection_);
        const auto owner =
            connection_.longProperty(static_cast<unsigned long>(event.xclient.data.l[2]), "_NET_WM_PID", XA_CARDINAL, 1);
        if (!owner.empty() && static_cast<pid_t>(owner.front()) == pid) return true;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fd{ConnectionNumber(display), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
    }
  }

 private:
  XConnection connection_;
  unsigned long protocols_ = 0, ping_ = 0, tag_ = 0;
};

/// A poster that keeps why each text it typed ended unconfirmed: a text can
/// end so because its own client was slow, or because another client held
/// the keys it needed, and only the log line tells which.
class TextEndings final : public EventPoster {
 public:
  explicit TextEndings(std::shared_ptr<EventPoster> poster) : poster_(std::move(poster)) {}

  bool canPost() override { return poster_->canPost(); }
  void postPointer(std::span<const PointerEvent> events) override { poster_->postPointer(events); }
  void postKeystroke(std::span<const std::uint32_t> modifiers, std::uint32_t keysym,
                     std::chrono::microseconds hold) override {
    poster_->postKeystroke(modifiers, keysym, hold);
  }
  void typeGraphemes(const std::vector<std::string>& graphemes, std::chrono::microseconds pause,
                     std::stop_token stop) override {
    try {
      poster_->typeGraphemes(graphemes, pause, stop);
    } catch (const ClientStoppedReadingError& error) {
      std::lock_guard lock(mutex_);
      whys_.emplace_back(error.what());
      throw;
    }
  }
  ClientRead awaitFocusedClientRead(std::chrono::milliseconds limit) override {
    return poster_->awaitFocusedClientRead(limit);
  }
  void endInput() override { poster_->endInput(); }

  /// How many texts ended unconfirmed so far.
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return whys_.size();
  }
  /// Why the last text that ended unconfirmed did; empty when none did.
  std::string lastWhy() const {
    std::lock_guard lock(mutex_);
    return whys_.empty() ? std::string() : whys_.back();
  }

 private:
  std::shared_ptr<EventPoster> poster_;
  mutable std::mutex mutex_;  // guards whys_: texts end on the queue's thread
  std::vector<std::string> whys_;
};

/// Waits, at most 30 s, until `client` has read something and then nothing
/// more for two seconds, or has read `enough` bytes.
void awaitReadingDone(TestWindow& client, std::size_t enough = std::string::npos) {
  std::string read;
  for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
    const std::string now = client.typedText();
    if (now.size() >= enough || (!now.empty() && now == read)) break;
    read = now;
    std::this_thread::sleep_for(2s);
  }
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

  /// An injector over a poster that clears its keys on the system clock, as
  /// the program's does.
  void useSystemTimePoster(X11EventPoster::Options options) {
    options.scheduler = &timers_;
    options.clock = &SystemClock::shared();
    poster_ = std::make_shared<X11EventPoster>(options);
    endings_ = std::make_shared<TextEndings>(poster_);
    injector_ = std::make_unique<InputInjector>(endings_, std::make_shared<X11Clipboard>(), scheduler_,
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
  std::shared_ptr<CommandQueue> makeQueue() { return testing::queueRunning(*injector_, timers_); }

  ManualClock clock_;
  ManualScheduler scheduler_{clock_};
  TimerScheduler timers_{"qmz.timer"};
  std::shared_ptr<X11EventPoster> poster_;
  std::shared_ptr<TextEndings> endings_;  // over poster_, with a poster on the system clock
  std::unique_ptr<InputInjector> injector_;
};

TEST_F(TypingReaders, GtkAndQtProgramsAnswerThePingsSoSpareKeysAreReusedOnTheirWord) {
  // Each reused key waits for the program's answer, or the text never arrives.
  usePoster({.clientAnswerWait = 10min});
  const auto programs = testing::builtEntryPrograms();
  if (programs.empty()) GTEST_SKIP() << testing::kNoEntryBuilt;
  const std::string text = drawnFrom(testing::toolkitKana(), 200, 13);
  for (const auto& p : programs) {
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
  const auto result = resultPast(*queue, command.id);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(rawValue(result->status), "failed");
  EXPECT_EQ(result->errorCode ? result->errorCode->rawValue() : "", "execution_failed");

  // Once it reads again, it reads what was sent up to where the text ended.
  client.holdEvents(false);
  awaitReadingDone(client);
  // Both readings from one list of events: a loaded client may still be
  // catching up, and two lists taken apart would differ by what came between.
  const auto events = client.events();
  const std::string read = testing::typedTextOf(events);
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

  // The phone types a command line and sends its Enter while it is typed;
  // the client stops reading midway, so the line is cut.
  const Uuid session = Uuid::random();
  client.holdEvents(true);
  const ControlCommand line = typing(drawnFrom(kana(90), 150, 23));
  queue->enqueue(line, std::nullopt, session);
  resultPast(*queue, line.id, {CommandStatus::queued});
  const ControlCommand enter = pressing("enter");
  queue->enqueue(enter, std::nullopt, session);
  EXPECT_EQ(statusPast(*queue, line.id), "failed execution_failed");
  EXPECT_EQ(statusPast(*queue, enter.id), "expired queue_timeout");

  // Once it reads again, it reads the cut line and no Enter.
  client.holdEvents(false);
  awaitReadingDone(client);
  const std::string read = client.typedText();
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
    const auto stoppedResult = resultPast(*queue, toStopped.id);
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
    resultPast(*queue, toReading.id, {CommandStatus::queued});
    queue->enqueue(enter, std::nullopt);
    EXPECT_TRUE(reading.waitUntil([&](const auto& events) {
      return testing::typedTextOf(events).size() >= text.size() + 1;
    }, 60s)) << c.name << ": " << reading.typedText().size() << " of " << text.size() + 1 << " bytes arrived";
    EXPECT_EQ(reading.typedText(), text + "\n") << c.name;
    EXPECT_EQ(testing::coreTypedTextOf(reading.events()), text + "\n") << c.name;
    for (const ControlCommand* command : {&toReading, &enter}) {
      const auto result = resultPast(*queue, command->id);
      ASSERT_TRUE(result.has_value()) << c.name;
      EXPECT_EQ(rawValue(result->status), "succeeded") << c.name << " " << rawValue(command->kind);
    }

    // Once the stopped client reads again, it reads what was sent to it,
    // with the characters it was sent: its keys kept them, the idle time
    // having passed meanwhile.
    scheduler_.advance(X11EventPoster::Options{}.spareKeysIdle);
    stopped.holdEvents(false);
    awaitReadingDone(stopped, c.stoppedText.size());
    const auto events = stopped.events();
    const std::string read = testing::typedTextOf(events);
    EXPECT_FALSE(read.empty()) << c.name;
    EXPECT_EQ(read, c.stoppedText.substr(0, read.size())) << c.name;
    EXPECT_EQ(testing::coreTypedTextOf(events), read) << c.name;
    scheduler_.advance(X11EventPoster::Options{}.spareKeysIdle);
  }
}

TEST_F(TypingReaders, AStoppedGtkOrQtFieldNeverHoldsUpTheTextOfAnotherFieldOfItsProgram) {
  const auto programs = testing::builtEntryPrograms();
  if (programs.empty()) GTEST_SKIP() << testing::kNoEntryBuilt;
  // The keys are put back on the system clock, as in the program, while
  // the stopped field still holds some unread. A field silent this long has
  // stopped reading.
  useSystemTimePoster({.clientAnswerWait = 3s});
  auto queue = makeQueue();
  const std::u32string pool = testing::toolkitKana();
  const std::string before = "あいう";
  const std::string stoppedText = drawnFrom(pool, 30, 21);
  const std::string text = drawnFrom(pool, 300, 11);
  // The stopped field's text ends either way before the other field types.
  const struct {
    const char* name;
    bool silentFirst;  // the stopped field keeps the focus until it is found silent
  } endings[] = {{"ended as the other field takes the focus", false}, {"ended silent, then the other field", true}};
  for (const auto& p : programs) {
    for (const auto& ending : endings) {
      SCOPED_TRACE(std::string(p.name) + ", " + ending.name);
      // The first field reads a text and answers the ping after it: from then
      // on the host knows it for a client that says when it has read.
      PingAnswerWatch watch;
      EntryApp stopped(p.program);
      ASSERT_TRUE(stopped.started());
      ASSERT_TRUE(stopped.awaitLine([](const std::string& line) { return line == "focused"; }, 60s));
      const ControlCommand warmUp = typing(before);
      queue->enqueue(warmUp, std::nullopt);
      ASSERT_TRUE(stopped.awaitLine([&](const std::string& line) { return line == "text:" + before; }, 60s))
          << stopped.text();
      ASSERT_TRUE(watch.awaitAnswerFrom(stopped.pid(), 60s)) << "the field never answered a ping";
      ASSERT_EQ(statusPast(*queue, warmUp.id), "succeeded");

      // Its program stops, and a text is typed to it, which it cannot read.
      ASSERT_EQ(::kill(stopped.pid(), SIGSTOP), 0);
      const testing::GoesOnAtScopeEnd resume{stopped.pid()};
      const ControlCommand toStopped = typing(stoppedText);
      queue->enqueue(toStopped, std::nullopt);
      resultPast(*queue, toStopped.id, {CommandStatus::queued});
      if (ending.silentFirst) {
        EXPECT_EQ(statusPast(*queue, toStopped.id), "failed execution_failed");
      }

      // A second process of the program opens its field, which takes the
      // focus: the stopped one's text ends unconfirmed, if it had not yet.
      EntryApp reading(p.program);
      ASSERT_TRUE(reading.started());
      ASSERT_TRUE(reading.awaitLine([](const std::string& line) { return line == "focused"; }, 60s));
      EXPECT_EQ(statusPast(*queue, toStopped.id), "failed execution_failed");

      // The healthy field gets its text and the Enter sent while it is typed,
      // every character right: the stopped one's unread keys never hold it
      // up. Only the healthy field itself may: on a machine that leaves it
      // without a turn for the 3 s a field is waited for here, its text ends
      // failed (its own silence named), the beginning it read right. (Its
      // lines are looked at once both ended: it writes its whole text on
      // every change, more than a pipe holds.)
      const ControlCommand toReading = typing(text);
      const ControlCommand enter = pressing("enter");
      const std::size_t endedBefore = endings_->count();
      queue->enqueue(toReading, std::nullopt);
      resultPast(*queue, toReading.id, {CommandStatus::queued});
      queue->enqueue(enter, std::nullopt);
      const std::string status = statusPast(*queue, toReading.id);
      EXPECT_EQ(statusPast(*queue, enter.id), "succeeded");
      EXPECT_TRUE(reading.awaitLine([](const std::string& line) { return line == "enter"; }, 60s))
          << reading.text().size() << " of " << text.size() << " bytes arrived";
      if (status == "succeeded") {
        EXPECT_EQ(reading.text(), text);
      } else {
        EXPECT_EQ(status, "failed execution_failed");
        ASSERT_GT(endings_->count(), endedBefore) << "the text failed, yet not for its field's silence";
        const std::string why = endings_->lastWhy();
        EXPECT_NE(why.find("read none of its keys"), std::string::npos) << "ended by another field: " << why;
        EXPECT_LT(reading.text().size(), text.size());
        EXPECT_EQ(reading.text(), text.substr(0, reading.text().size())) << "a wrong character before the text ended";
      }

      // Going on, the stopped field reads what it was sent with the
      // characters it was sent, up to where its text ended.
      ASSERT_EQ(::kill(stopped.pid(), SIGCONT), 0);
      // Found silent, it had been sent some of its text (see below): it is
      // waited for until the first of it comes, however loaded the machine.
      if (ending.silentFirst) {
        stopped.awaitLine([&](const std::string&) { return stopped.text().size() > before.size(); }, 60s);
      }
      std::string last = stopped.text();
      for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
        if (stopped.awaitLine([&](const std::string&) { return stopped.text() == before + stoppedText; }, 2s)) break;
        if (stopped.text() == last) break;  // nothing more came in the last two seconds
        last = stopped.text();
      }
      // Found silent, it had been sent some of its text; the other field may
      // take the focus before a first key of it was pressed, and a text ends
      // as its window loses the focus.
      if (ending.silentFirst) {
        EXPECT_GT(stopped.text().size(), before.size()) << "the stopped field read none of its text";
      }
      EXPECT_GE(stopped.text().size(), before.size());
      EXPECT_EQ(stopped.text(), (before + stoppedText).substr(0, stopped.text().size()));
    }
  }
}

TEST_F(TypingReaders, ATerminalThatFallsBehindGetsTheExactTextOrItEndsFailedWithoutAWrongCharacter) {
  // A terminal answers no pings; its process is seen reading instead. It
  // reads nothing for seconds (stopped here, as a loaded machine leaves it
  // without a turn) while the text needs its spare keys again: not one key
  // is given another character before the terminal has read it. Behind for
  // longer than a client is waited for, the text ends failed, and what the
  // terminal reads is the text's beginning.
  const std::string text = testing::ideographRun(300);
  const struct {
    const char* name;
    std::chrono::milliseconds answerWait;
    std::chrono::seconds behind;
    bool typed;
  } cases[] = {
      {"three seconds behind", 20s, 3s, true},
      {"behind longer than it is waited for", 2s, 6s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    usePoster({.clientAnswerWait = c.answerWait});
    testing::TempFolder folder;
    testing::XtermCat terminal(folder.path() / "typed.txt", "qmz-cat-behind");
    if (!terminal.whyNot().empty()) GTEST_SKIP() << terminal.whyNot();
    ASSERT_TRUE(terminal.focus(60s)) << "the terminal never had the focus";
    auto queue = makeQueue();
    ASSERT_EQ(::kill(terminal.pid(), SIGSTOP), 0);
    const ControlCommand command = typing(text);
    queue->enqueue(command, std::nullopt);
    std::this_thread::sleep_for(c.behind);  // how long it reads nothing, not a wait for anything
    ASSERT_EQ(::kill(terminal.pid(), SIGCONT), 0);
    const auto result = resultPast(*queue, command.id);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(rawValue(result->status), c.typed ? "succeeded" : "failed");
    if (!c.typed) {
      EXPECT_EQ(result->errorCode ? result->errorCode->rawValue() : "", "execution_failed");
    }
    // The line goes to `cat` with the Enter.
    injector_->execute(pressing("enter"), {});
    ASSERT_TRUE(terminal.waitUntil([](const std::string& read) { return read.ends_with("\n"); }, 60s));
    const std::string read = terminal.contents().substr(0, terminal.contents().size() - 1);
    if (c.typed) {
      EXPECT_EQ(read, text);
    } else {
      EXPECT_LT(read.size(), text.size());
      EXPECT_EQ(read, text.substr(0, read.size()));
    }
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
    EXPECT_EQ(statusPast(*queue, line.id), "failed execution_failed") << c.name;
    EXPECT_EQ(statusPast(*queue, enter.id), "expired queue_timeout") << c.name;

    // A mark typed into the other window once it has the focus: what it
    // read before the mark is all it was sent before.
    ASSERT_TRUE(behind.focus(60s)) << c.name;
    injector_->execute(typing("#"), {});
    ASSERT_TRUE(behind.waitUntil([](const auto& events) { return testing::typedTextOf(events).find('#') !=
                                                                 std::string::npos; },
                                 60s))
        << c.name;
    // The focus is looked at before each grapheme, and may move between the
    // look and the key: the grapheme pressed then is the one that can reach
    // the other window, never more.
    const std::string other = behind.typedText();
    EXPECT_TRUE(other == "#" || (other.size() == 2 && other[1] == '#' && text.find(other[0]) != std::string::npos))
        << c.name << ": the rest of the text reached the other window: " << other;
    if (typedInto) {
      const std::string read = typedInto->typedText();
      EXPECT_LT(read.size(), text.size()) << c.name;
      EXPECT_EQ(read, text.substr(0, read.size())) << c.name;
      if (other.size() == 2) {
        EXPECT_EQ(other[0], text[read.size()]) << c.name << ": not the next grapheme";
      }
    }
  }
}

}  // namespace
}  // namespace qmz
