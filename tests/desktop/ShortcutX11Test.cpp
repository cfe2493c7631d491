// Shortcuts through the input injector with the X11 backends on a private
// desktop: symbols a layout has only on a higher level, as real GTK, Qt and
// core clients read them; Alt+Tab as the window manager reads it; and a
// shortcut a phone sends while its long text is still being typed.
#include <gtest/gtest.h>

#include "audit/AuditRecord.hpp"
#include "base/ManualScheduler.hpp"
#include "base/TimerScheduler.hpp"
#include "commands/AIEventHub.hpp"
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
#include "support/VirtualDesktop.hpp"

// Last: Xlib's macros (None, Bool, …) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <functional>
#include <thread>

namespace qmz {
namespace {

using namespace std::chrono_literals;
using testing::EntryApp;
using testing::kGtkEntry;
using testing::kQtEntry;
using testing::LayoutSwitch;
using testing::ReceivedEvent;
using testing::TestWindow;

class ShortcutsOnDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    QMZ_REQUIRE_DESKTOP();
    injector_ = std::make_unique<InputInjector>(poster_, clipboard_, scheduler_, InputInjector::Options{});
  }
  void TearDown() override {
    // The spare keys a shortcut may have taken go back for the next test.
    scheduler_.advance(X11EventPoster::Options{}.spareKeysIdle);
  }

  void shortcut(const std::string& combo) {
    const ControlCommand command{Uuid::random(), CommandSource::human, 100, CommandKind::shortcut,
                                 {{"combo", combo}}, false, Date{}};
    injector_->execute(command, {});
  }

  ManualClock clock_;
  ManualScheduler scheduler_{clock_};
  std::shared_ptr<X11EventPoster> poster_ =
      std::make_shared<X11EventPoster>(X11EventPoster::Options{.scheduler = &scheduler_, .clock = &clock_});
  std::shared_ptr<X11Clipboard> clipboard_ = std::make_shared<X11Clipboard>();
  std::unique_ptr<InputInjector> injector_;
};

TEST_F(ShortcutsOnDesktop, ASymbolALayoutHasOnlyOnAHigherLevelArrivesAsItselfInEveryClient) {
  if (kGtkEntry == nullptr || kQtEntry == nullptr) {
    GTEST_SKIP() << "the GTK 3 or Qt 6 test entry was not built (libgtk-3-dev or qt6-base-dev missing)";
  }
  struct Combo {
    const char* combo;
    const char* text;         // as a client without XKB reads the key
    const char* accelerator;  // as the toolkit programs name it
  };
  const Combo comma{"ctrl+,", ",", "accelerator:ctrl+comma"};
  const Combo period{"ctrl+.", ".", "accelerator:ctrl+period"};
  const Combo one{"ctrl+1", "1", "accelerator:ctrl+1"};
  const struct {
    const char* name;
    const char* layouts;
    int group;
    bool capsLock;
    std::vector<Combo> combos;
  } cases[] = {
      // The comma is the shifted level of the period's key.
      {"Russian", "ru", 0, false, {comma, period}},
      {"Russian under Caps Lock", "ru", 0, true, {comma, period}},
      {"Russian, then US", "ru,us", 0, false, {comma, period}},
      {"Russian, then US, the US group active", "ru,us", 1, false, {comma, period}},
      // The digits are the shifted level of the first row.
      {"French", "fr", 0, false, {one, comma}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LayoutSwitch layout(c.layouts);
    if (!layout.ready()) GTEST_SKIP() << "setxkbmap or xkbcomp could not change the private desktop's layout";
    LayoutSwitch::set(c.group, c.capsLock);

    {
      TestWindow window({.x = 200, .y = 150, .width = 400, .height = 300});
      ASSERT_TRUE(window.focus());
      for (const Combo& combo : c.combos) {
        window.clear();
        ASSERT_NO_THROW(shortcut(combo.combo)) << combo.combo;
        const auto keyWithControl = [](const std::vector<ReceivedEvent>& events) -> const ReceivedEvent* {
          for (const auto& event : events) {
            if (event.kind == ReceivedEvent::Kind::keyPress && (event.state & ControlMask) != 0 &&
                !event.coreText.empty()) {
              return &event;
            }
          }
          return nullptr;
        };
        ASSERT_TRUE(window.waitUntil([&](const auto& events) { return keyWithControl(events) != nullptr; }, 30s))
            << combo.combo;
        const auto events = window.events();
        EXPECT_EQ(keyWithControl(events)->coreText, combo.text) << combo.combo;
        EXPECT_EQ(keyWithControl(events)->text, combo.text) << combo.combo;
      }
    }

    for (const char* program : {kGtkEntry, kQtEntry}) {
      EntryApp app(program);
      ASSERT_TRUE(app.started()) << program;
      ASSERT_TRUE(app.awaitLine([](const std::string& line) { return line == "focused"; }, 60s)) << program;
      for (const Combo& combo : c.combos) {
        ASSERT_NO_THROW(shortcut(combo.combo)) << combo.combo;
        std::string fired;
        EXPECT_TRUE(app.awaitLine([&](const std::string& line) {
          if (!line.starts_with("accelerator:")) return false;
          fired = line;
          return true;
        }, 20s)) << program << " " << combo.combo;
        EXPECT_EQ(fired, combo.accelerator) << program << " " << combo.combo;
      }
    }
  }
}

/// The window the window manager says is active, 0 for none.
Window activeWindow(Display* display) {
  const Atom property = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, left = 0;
  unsigned char* data = nullptr;
  Window active = 0;
  if (XGetWindowProperty(display, DefaultRootWindow(display), property, 0, 1, False, XA_WINDOW, &type, &format,
                         &count, &left, &data) == Success &&
      data != nullptr) {
    if (count == 1 && format == 32) active = *reinterpret_cast<Window*>(data);
    XFree(data);
  }
  return active;
}

TEST_F(ShortcutsOnDesktop, AltTabSwitchesWindowsEveryTimeWhileTheWindowManagerIsBusy) {
  if (!testing::VirtualDesktop::windowManagerPid()) GTEST_SKIP() << "the private desktop runs no window manager";
  TestWindow first({.x = 100, .y = 100, .width = 300, .height = 200, .title = "qmz-first"});
  TestWindow second({.x = 500, .y = 100, .width = 300, .height = 200, .title = "qmz-second"});
  ASSERT_TRUE(second.focus());
  ASSERT_TRUE(first.focus());
  XConnection observer;
  Display* display = observer.display();
  // However a round ends, no cycle of the window manager is left open for
  // the tests after this one.
  struct EndCycle {
    std::function<void()> end;
    ~EndCycle() { end(); }
  } endCycle{[this] { shortcut("escape"); }};

  for (int round = 0; round < 20; ++round) {
    const Window before = activeWindow(display);
    ASSERT_TRUE(before == first.id() || before == second.id()) << "round " << round;
    const Window expected = before == first.id() ? second.id() : first.id();
    // The window manager has these title changes to handle before it gets
    // to the Tab, as when it is busy redrawing: its own grab of the keyboard
    // comes late.
    for (int i = 0; i < 100; ++i) XStoreName(display, before, i % 2 == 0 ? "qmz-busy-a" : "qmz-busy-b");
    XFlush(display);
    shortcut("alt+tab");
    Window now = before;
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline && (now = activeWindow(display)) != expected;) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(now, expected) << "round " << round << " did not switch";
  }
}

class NoAudit final : public AuditWriter {
 public:
  void append(const AuditRecord&) override {}
};

TEST_F(ShortcutsOnDesktop, AnEnterSentWhileALongTextOfTheSameSessionIsTypedArrivesAfterIt) {
  // 300 distinct characters the layout lacks, to a client that answers no
  // pings: spare keys are given new characters a second after their last
  // stroke, so the text takes well over the queue's five seconds.
  std::string text;
  for (char32_t cp = 0x4E00; cp < 0x4E00 + 300; ++cp) text += testing::keysymText(0x1000000u | cp);
  TestWindow client({.x = 200, .y = 150, .width = 400, .height = 300, .answersPings = false});
  ASSERT_TRUE(client.focus(60s));
  client.clear();
  TimerScheduler timers("qmz.timer");
  auto queue = CommandQueue::create(std::make_shared<NoAudit>(), std::make_shared<AIEventHub>(), timers);
  queue->bindExecutor(std::shared_ptr<CommandExecutor>(injector_.get(), [](CommandExecutor*) {}));
  const Uuid session = Uuid::random();
  const auto sent = [&](CommandKind kind, CommandArgs args) {
    const ControlCommand command{Uuid::random(), CommandSource::human, 100, kind, std::move(args), false,
                                 std::chrono::system_clock::now()};
    queue->enqueue(command, std::nullopt, session);
    return command.id;
  };
  // The command's status once it is past `passing` (at most two minutes on).
  const auto statusPast = [&](const Uuid& id, std::initializer_list<CommandStatus> passing) {
    std::optional<CommandResult> result;
    for (auto until = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < until;) {
      result = queue->result(id);
      if (result && std::find(passing.begin(), passing.end(), result->status) == passing.end()) break;
      std::this_thread::sleep_for(2ms);
    }
    if (!result) return std::string("none");
    return std::string(rawValue(result->status)) + (result->errorCode ? " " + result->errorCode->rawValue() : "");
  };

  const auto started = std::chrono::steady_clock::now();
  const Uuid typing = sent(CommandKind::textSubmit, {{"text", text}, {"mode", "key"}});
  // Sent once the text is being typed, as a phone sends its next key.
  ASSERT_EQ(statusPast(typing, {CommandStatus::queued}), "running");
  const Uuid enter = sent(CommandKind::shortcut, {{"combo", "enter"}});
  EXPECT_EQ(statusPast(typing, {CommandStatus::queued, CommandStatus::running}), "succeeded");
  EXPECT_GT(std::chrono::steady_clock::now() - started, 5s) << "the text was typed too fast to show anything";
  EXPECT_EQ(statusPast(enter, {CommandStatus::queued, CommandStatus::running}), "succeeded");
  EXPECT_TRUE(client.waitUntil([&](const std::vector<ReceivedEvent>& events) {
    return testing::typedTextOf(events) == text + "\n";
  }, 30s)) << client.typedText().size() << " bytes typed";
}

TEST_F(ShortcutsOnDesktop, KeysAPhoneSendsWhileALongTextIsTypedReachATerminalAfterItInTheOrderSent) {
  // 300 distinct characters the layout lacks, typed into a terminal that
  // answers no pings, take well over the queue's five seconds. Meanwhile the
  // phone presses "a" to "t" 30 ms apart, then Enter: `cat` gets them after
  // the text, as pressed, whoever sent the text.
  std::string text;
  for (char32_t cp = 0x4E00; cp < 0x4E00 + 300; ++cp) text += testing::keysymText(0x1000000u | cp);
  const struct {
    const char* sender;
    bool assistant;
  } senders[] = {{"the phone's own text", false}, {"an assistant's approved text", true}};
  for (const auto& sender : senders) {
    SCOPED_TRACE(sender.sender);
    testing::TempFolder folder;
    testing::XtermCat terminal(folder.path() / "typed.txt", sender.assistant ? "qmz-cat-assistant" : "qmz-cat-phone");
    if (!terminal.whyNot().empty()) GTEST_SKIP() << terminal.whyNot();
    ASSERT_TRUE(terminal.focus(60s)) << "the terminal never had the focus";
    TimerScheduler timers("qmz.timer");
    auto queue = CommandQueue::create(std::make_shared<NoAudit>(), std::make_shared<AIEventHub>(), timers);
    queue->bindExecutor(std::shared_ptr<CommandExecutor>(injector_.get(), [](CommandExecutor*) {}));
    const Uuid session = Uuid::random();
    const auto sent = [&](CommandSource source, CommandKind kind, CommandArgs args) {
      const bool fromAssistant = source == CommandSource::assistant;
      const ControlCommand command{Uuid::random(), source, 100, kind, std::move(args), fromAssistant,
                                   std::chrono::system_clock::now()};
      queue->enqueue(command, std::nullopt, fromAssistant ? std::nullopt : std::optional(session));
      if (fromAssistant) queue->approve(command.id, std::nullopt);
      return command.id;
    };
    const auto finalStatus = [&](const Uuid& id) {
      std::optional<CommandResult> result;
      for (auto until = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < until;) {
        result = queue->result(id);
        if (result && result->status != CommandStatus::queued && result->status != CommandStatus::running) break;
        std::this_thread::sleep_for(2ms);
      }
      if (!result) return std::string("none");
      return std::string(rawValue(result->status)) + (result->errorCode ? " " + result->errorCode->rawValue() : "");
    };

    const auto started = std::chrono::steady_clock::now();
    const Uuid typing = sent(sender.assistant ? CommandSource::assistant : CommandSource::human,
                             CommandKind::textSubmit, {{"text", text}, {"mode", "key"}});
    for (auto until = std::chrono::steady_clock::now() + 60s;
         queue->result(typing) && queue->result(typing)->status == CommandStatus::queued &&
         std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(2ms);
    }
    std::vector<Uuid> keys;
    std::string pressed;
    for (char key = 'a'; key <= 't'; ++key) {
      keys.push_back(sent(CommandSource::human, CommandKind::shortcut, {{"combo", std::string(1, key)}}));
      pressed += key;
      std::this_thread::sleep_for(30ms);  // the phone's pace, not a wait for anything
    }
    keys.push_back(sent(CommandSource::human, CommandKind::shortcut, {{"combo", "enter"}}));
    EXPECT_EQ(finalStatus(typing), "succeeded");
    EXPECT_GT(std::chrono::steady_clock::now() - started, 5s) << "the text was typed too fast to show anything";
    for (const Uuid& key : keys) EXPECT_EQ(finalStatus(key), "succeeded");
    // The keys follow the text's characters, nothing between or among them.
    // (A terminal that answers no pings and falls over a second behind may
    // lose some of the text's characters: the typing's matter, not checked
    // here.)
    const std::string tail = pressed + "\n";
    EXPECT_TRUE(terminal.waitUntil([&](const std::string& read) { return read.ends_with(tail); }, 30s))
        << "the terminal read " << terminal.contents().size() << " bytes, ending "
        << terminal.contents().substr(terminal.contents().size() > 60 ? terminal.contents().size() - 60 : 0);
    const std::string read = terminal.contents();
    const std::string before = read.substr(0, read.size() - std::min(read.size(), tail.size()));
    EXPECT_TRUE(testing::charactersInOrder(before, text)) << before;
    EXPECT_GT(before.size(), text.size() / 2) << "most of the text was lost";
  }
}

}  // namespace
}  // namespace qmz
