// Shortcuts through the input injector with the X11 backends on a private
// desktop: symbols a layout has only on a higher level, and shortcuts while
// a second layout group is active, as real GTK, Qt and core clients read them
// and as `xdotool key` presses them, also by a client that gets to them late;
// Alt+Tab as the window manager reads it; and a shortcut a phone sends while
// its long text is still being typed.
#include <gtest/gtest.h>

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

// Last: Xlib's macros (None, Bool, …) would break the headers above.
#include <signal.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <csignal>
#include <thread>

namespace qmz {
namespace {

using namespace std::chrono_literals;
using testing::EntryApp;
using testing::kGtkEntry;
using testing::kQtEntry;
using testing::LayoutSwitch;
using testing::ReceivedEvent;
using testing::statusPast;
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

/// The first key press with Control held that is not a modifier key: its
/// symbol as the window's keymap read it; nothing before `timeout`.
std::optional<unsigned long> controlKeysym(TestWindow& window, std::chrono::seconds timeout = 30s) {
  const auto find = [](const std::vector<ReceivedEvent>& events) -> const ReceivedEvent* {
    for (const auto& event : events) {
      if (event.kind == ReceivedEvent::Kind::keyPress && (event.state & ControlMask) != 0 &&
          !IsModifierKey(event.keysym)) {
        return &event;
      }
    }
    return nullptr;
  };
  if (!window.waitUntil([&](const auto& events) { return find(events) != nullptr; }, timeout)) return std::nullopt;
  return find(window.events())->keysym;
}

TEST_F(ShortcutsOnDesktop, ASecondGroupActivePicksItsOwnKeyAtTheLevelCarryingTheSymbolAsXdotoolDoes) {
  if (kGtkEntry == nullptr || kQtEntry == nullptr) {
    GTEST_SKIP() << "the GTK 3 or Qt 6 test entry was not built (libgtk-3-dev or qt6-base-dev missing)";
  }
  const bool xdotool = testing::runOnDesktop("command -v xdotool");
  struct Combo {
    const char* combo;
    unsigned long keysym;     // as a client reads the key
    const char* xdotoolName;  // the same combination as `xdotool key` names it; null: not comparable
    const char* accelerator;  // as the toolkit programs name it; null: none of theirs
  };
  const struct {
    const char* layouts;
    int group;
    std::vector<Combo> combos;
  } cases[] = {
      // German: the slash is Shift+7, the bracket AltGr+8, z and y swapped.
      {"us,de", 1,
       {{"ctrl+/", XK_slash, "ctrl+slash", "accelerator:ctrl+slash"},
        {"ctrl+[", XK_bracketleft, "ctrl+bracketleft", "accelerator:ctrl+bracketleft"},
        {"ctrl+-", XK_minus, "ctrl+minus", "accelerator:ctrl+minus"},
        {"ctrl+z", XK_z, "ctrl+z", nullptr}}},
      // French: the period, the slash and the digits are shifted levels.
      {"us,fr", 1,
       {{"ctrl+.", XK_period, "ctrl+period", "accelerator:ctrl+period"},
        {"ctrl+/", XK_slash, "ctrl+slash", "accelerator:ctrl+slash"},
        {"ctrl+1", XK_1, "ctrl+1", "accelerator:ctrl+1"},
        {"ctrl+q", XK_q, "ctrl+q", "accelerator:ctrl+q"}}},
      // Russian: the comma and the semicolon are shifted levels; the Latin
      // letters are only in the first group, pressed by its key (which
      // Xlib reads as the Latin letter while Control is held).
      {"us,ru", 1,
       {{"ctrl+,", XK_comma, "ctrl+comma", "accelerator:ctrl+comma"},
        {"ctrl+;", XK_semicolon, "ctrl+semicolon", "accelerator:ctrl+semicolon"},
        {"ctrl+.", XK_period, "ctrl+period", "accelerator:ctrl+period"},
        {"ctrl+q", XK_q, "ctrl+q", "accelerator:ctrl+q"}}},
      // The first group active: its own keys, as before.
      {"us,de", 0,
       {{"ctrl+/", XK_slash, "ctrl+slash", "accelerator:ctrl+slash"},
        {"ctrl+z", XK_z, "ctrl+z", nullptr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.layouts) + " group " + std::to_string(c.group));
    LayoutSwitch layout(c.layouts);
    if (!layout.ready()) GTEST_SKIP() << "setxkbmap or xkbcomp could not change the private desktop's layout";
    LayoutSwitch::set(c.group, false);

    {
      TestWindow window({.x = 200, .y = 150, .width = 400, .height = 300});
      ASSERT_TRUE(window.focus());
      for (const Combo& combo : c.combos) {
        window.clear();
        ASSERT_NO_THROW(shortcut(combo.combo)) << combo.combo;
        const auto ours = controlKeysym(window);
        EXPECT_EQ(ours, combo.keysym) << combo.combo;
        if (!xdotool || combo.xdotoolName == nullptr) continue;
        window.clear();
        ASSERT_TRUE(testing::runOnDesktop(std::string("xdotool key ") + combo.xdotoolName));
        EXPECT_EQ(controlKeysym(window), ours) << combo.combo << " differs from xdotool key " << combo.xdotoolName;
        // xdotool may leave another group locked for the moment of its key.
        LayoutSwitch::set(c.group, false);
      }
    }

    for (const char* program : {kGtkEntry, kQtEntry}) {
      EntryApp app(program);
      ASSERT_TRUE(app.started()) << program;
      ASSERT_TRUE(app.awaitLine([](const std::string& line) { return line == "focused"; }, 60s)) << program;
      for (const Combo& combo : c.combos) {
        if (combo.accelerator == nullptr) continue;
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

/// True while `keycode` is down, as the X server has it.
bool keyDown(Display* display, KeyCode keycode) {
  char keys[32] = {};
  XQueryKeymap(display, keys);
  return (keys[keycode / 8] & (1 << (keycode % 8))) != 0;
}

TEST_F(ShortcutsOnDesktop, AClientThatGetsToAThirdLevelShortcutLateStillReadsItsSymbol) {
  // Qt finds a key's symbol, and matches it against its shortcuts, by the
  // modifiers it last heard of rather than those the key event carries: a
  // client that gets to the key only after the third-level shift went up
  // reads Control+8 where the German layout has Control+bracket. Here the
  // client is stopped while the shortcut is pressed, as a busy machine
  // holds it back; GTK, which reads the key event's own modifiers, alike.
  if (kGtkEntry == nullptr || kQtEntry == nullptr) {
    GTEST_SKIP() << "the GTK 3 or Qt 6 test entry was not built (libgtk-3-dev or qt6-base-dev missing)";
  }
  LayoutSwitch layout("us,de");
  if (!layout.ready()) GTEST_SKIP() << "setxkbmap or xkbcomp could not change the private desktop's layout";
  LayoutSwitch::set(1, false);
  // The client is waited for longer than it is stopped below, however
  // loaded the machine.
  const auto poster = std::make_shared<X11EventPoster>(
      X11EventPoster::Options{.shortcutReadWait = 60s, .scheduler = &scheduler_, .clock = &clock_});
  XConnection observer;
  const KeyCode control = XKeysymToKeycode(observer.display(), XK_Control_L);
  ASSERT_NE(control, 0);

  for (const char* program : {kQtEntry, kGtkEntry}) {
    SCOPED_TRACE(program);
    EntryApp app(program);
    ASSERT_TRUE(app.started());
    ASSERT_TRUE(app.awaitLine([](const std::string& line) { return line == "focused"; }, 60s));

    ASSERT_EQ(::kill(app.pid(), SIGSTOP), 0);
    std::string failed;
    std::atomic<bool> posted = false;
    std::jthread pressing([&] {
      const std::uint32_t modifiers[] = {XK_Control_L};
      try {
        poster->postKeystroke(modifiers, XK_bracketleft, 2ms);
      } catch (const std::exception& error) {
        failed = error.what();
      }
      posted = true;
    });
    // Declared after the thread: the client goes on before the thread is
    // joined, whatever ends the test.
    const testing::GoesOnAtScopeEnd resume{app.pid()};
    // The client goes on once the shortcut's Control went down and either
    // came up again or has been down for a second.
    const auto pressedBy = std::chrono::steady_clock::now() + 30s;
    while (!posted && !keyDown(observer.display(), control) && std::chrono::steady_clock::now() < pressedBy) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(posted || keyDown(observer.display(), control)) << "the shortcut was never pressed";
    for (const auto until = std::chrono::steady_clock::now() + 1s;
         !posted && keyDown(observer.display(), control) && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(1ms);
    }
    ::kill(app.pid(), SIGCONT);
    pressing.join();
    EXPECT_EQ(failed, "");
    std::string fired;
    EXPECT_TRUE(app.awaitLine([&](const std::string& line) {
      if (!line.starts_with("accelerator:")) return false;
      fired = line;
      return true;
    }, 20s));
    EXPECT_EQ(fired, "accelerator:ctrl+bracketleft");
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

/// Waits until the window manager names `window` the active one: it does
/// so once it has handled the focus change, a while after the X server made
/// it (on a loaded machine, seconds after).
bool awaitActive(Display* display, Window window, std::chrono::seconds limit = 30s) {
  for (const auto deadline = std::chrono::steady_clock::now() + limit; activeWindow(display) != window;) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST_F(ShortcutsOnDesktop, AltTabSwitchesWindowsEveryTimeWhileTheWindowManagerIsBusy) {
  if (!testing::VirtualDesktop::windowManagerPid()) GTEST_SKIP() << "the private desktop runs no window manager";
  TestWindow first({.x = 100, .y = 100, .width = 300, .height = 200, .title = "qmz-first"});
  TestWindow second({.x = 500, .y = 100, .width = 300, .height = 200, .title = "qmz-second"});
  XConnection observer;
  Display* display = observer.display();
  // Both in the window manager's focus order, the first one active: the
  // rounds start from what the window manager says is active.
  ASSERT_TRUE(second.focus());
  ASSERT_TRUE(awaitActive(display, second.id())) << "the window manager never made the second window active";
  ASSERT_TRUE(first.focus());
  ASSERT_TRUE(awaitActive(display, first.id())) << "the window manager never made the first window active";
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
    ASSERT_TRUE(awaitActive(display, expected)) << "round " << round << " did not switch";
  }
}

TEST_F(ShortcutsOnDesktop, AnEnterSentWhileALongTextOfTheSameSessionIsTypedArrivesAfterIt) {
  // 300 distinct characters the layout lacks, to a client that reads each
  // event a second late: spare keys are given new characters only once it
  // has read their last stroke, so the text takes well over the queue's
  // five seconds.
  const std::string text = testing::ideographRun(300);
  TestWindow client({.x = 200, .y = 150, .width = 400, .height = 300, .readLag = 1s, .answersPings = true});
  ASSERT_TRUE(client.focus(60s));
  client.clear();
  TimerScheduler timers("qmz.timer");
  auto queue = testing::queueRunning(*injector_, timers);
  const Uuid session = Uuid::random();
  const auto sent = [&](CommandKind kind, CommandArgs args) {
    const ControlCommand command{Uuid::random(), CommandSource::human, 100, kind, std::move(args), false,
                                 std::chrono::system_clock::now()};
    queue->enqueue(command, std::nullopt, session);
    return command.id;
  };

  const auto started = std::chrono::steady_clock::now();
  const Uuid typing = sent(CommandKind::textSubmit, {{"text", text}, {"mode", "key"}});
  // Sent once the text is being typed, as a phone sends its next key.
  ASSERT_EQ(statusPast(*queue, typing, {CommandStatus::queued}), "running");
  const Uuid enter = sent(CommandKind::shortcut, {{"combo", "enter"}});
  EXPECT_EQ(statusPast(*queue, typing), "succeeded");
  EXPECT_GT(std::chrono::steady_clock::now() - started, 5s) << "the text was typed too fast to show anything";
  EXPECT_EQ(statusPast(*queue, enter), "succeeded");
  EXPECT_TRUE(client.waitUntil([&](const std::vector<ReceivedEvent>& events) {
    return testing::typedTextOf(events) == text + "\n";
  }, 30s)) << client.typedText().size() << " bytes typed";
}

TEST_F(ShortcutsOnDesktop, KeysAPhoneSendsWhileALongTextIsTypedReachATerminalAfterItInTheOrderSent) {
  // 300 distinct characters the layout lacks, typed into a terminal that
  // reads none of them for six seconds (as on a loaded machine), so the text
  // runs well over the queue's five seconds. Meanwhile the phone presses "a"
  // to "t" 30 ms apart, then Enter: `cat` gets the exact text, then the keys
  // as pressed, whoever sent the text.
  const std::string text = testing::ideographRun(300);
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
    auto queue = testing::queueRunning(*injector_, timers);
    const Uuid session = Uuid::random();
    const auto sent = [&](CommandSource source, CommandKind kind, CommandArgs args) {
      const bool fromAssistant = source == CommandSource::assistant;
      const ControlCommand command{Uuid::random(), source, 100, kind, std::move(args), fromAssistant,
                                   std::chrono::system_clock::now()};
      queue->enqueue(command, std::nullopt, fromAssistant ? std::nullopt : std::optional(session));
      if (fromAssistant) queue->approve(command.id, std::nullopt);
      return command.id;
    };

    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(terminal.pid(), SIGSTOP), 0);
    const Uuid typing = sent(sender.assistant ? CommandSource::assistant : CommandSource::human,
                             CommandKind::textSubmit, {{"text", text}, {"mode", "key"}});
    testing::resultPast(*queue, typing, {CommandStatus::queued});
    std::vector<Uuid> keys;
    std::string pressed;
    for (char key = 'a'; key <= 't'; ++key) {
      keys.push_back(sent(CommandSource::human, CommandKind::shortcut, {{"combo", std::string(1, key)}}));
      pressed += key;
      std::this_thread::sleep_for(30ms);  // the phone's pace, not a wait for anything
    }
    keys.push_back(sent(CommandSource::human, CommandKind::shortcut, {{"combo", "enter"}}));
    std::this_thread::sleep_until(started + 6s);  // how long it reads nothing, not a wait for anything
    ASSERT_EQ(::kill(terminal.pid(), SIGCONT), 0);
    EXPECT_EQ(statusPast(*queue, typing), "succeeded");
    EXPECT_GT(std::chrono::steady_clock::now() - started, 5s) << "the text was typed too fast to show anything";
    for (const Uuid& key : keys) EXPECT_EQ(statusPast(*queue, key), "succeeded");
    // The text exactly, then the keys: nothing lost, between or among them,
    // however far behind the terminal reads.
    const std::string expected = text + pressed + "\n";
    EXPECT_TRUE(terminal.waitUntil([&](const std::string& read) { return read.size() >= expected.size(); }, 30s))
        << "the terminal read " << terminal.contents().size() << " bytes";
    EXPECT_EQ(terminal.contents(), expected);
  }
}

}  // namespace
}  // namespace qmz
