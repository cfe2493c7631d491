// The input injector with the X11 backends on a private desktop: what the
// recording test window receives.
#include <gtest/gtest.h>

#include "base/ManualScheduler.hpp"
#include "base/TimerScheduler.hpp"
#include "commands/CommandQueue.hpp"
#include "commands/InputInjectError.hpp"
#include "commands/InputInjector.hpp"
#include "desktop/DesktopInputSupport.hpp"
#include "desktop/X11Clipboard.hpp"
#include "desktop/X11EventPoster.hpp"
#include "desktop/XConnection.hpp"
#include "protocol/ControlCommand.hpp"
#include "support/TestWindow.hpp"
#include "support/TypingClients.hpp"
#include "support/VirtualDesktop.hpp"

// Last: Xlib's macros (None, Bool, …) would break the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

namespace qmz {
namespace {

using namespace std::chrono_literals;
using testing::BusyLoops;
using testing::drawnFrom;
using testing::EntryApp;
using testing::kana;
using testing::kGtkEntry;
using testing::kQtEntry;
using testing::keymapNow;
using testing::LayoutSwitch;
using testing::ReceivedEvent;
using testing::TestWindow;
using Kind = ReceivedEvent::Kind;

ControlCommand command(CommandKind kind, CommandArgs args) {
  return ControlCommand{Uuid::random(), CommandSource::human, 100, kind, std::move(args), false, Date{}};
}

std::vector<ReceivedEvent> ofKind(const std::vector<ReceivedEvent>& events, std::initializer_list<Kind> kinds) {
  std::vector<ReceivedEvent> out;
  for (const auto& event : events) {
    if (std::find(kinds.begin(), kinds.end(), event.kind) != kinds.end()) out.push_back(event);
  }
  return out;
}

class InjectorOnDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    QMZ_REQUIRE_DESKTOP();
    window_ = std::make_unique<TestWindow>(TestWindow::Options{.x = 200, .y = 150, .width = 400, .height = 300});
    geometry_ = window_->rootGeometry();
    // Focused first: the window manager holds back a click on an unfocused
    // window until it has focused it, which would reorder what we record.
    ASSERT_TRUE(window_->focus());
    window_->clear();
    injector_ = std::make_unique<InputInjector>(poster_, clipboard_, scheduler_,
                                                InputInjector::Options{
                                                    .logLine = [this](const std::string& l) { lines_.push_back(l); },
                                                });
  }

  void run(CommandKind kind, CommandArgs args) { injector_->execute(command(kind, std::move(args)), {}); }
  /// Arguments for a point inside the test window.
  CommandArgs at(int x, int y, const char* button = "left") {
    return {{"x", std::to_string(geometry_.x + x)}, {"y", std::to_string(geometry_.y + y)}, {"button", button}};
  }
  void focusWindow() {
    ASSERT_TRUE(window_->focus());
    window_->clear();
  }
  /// Lets typing be idle long enough for the spare keys to be cleared.
  void idle() { scheduler_.advance(X11EventPoster::Options{}.spareKeysIdle); }

  ManualClock clock_;
  ManualScheduler scheduler_{clock_};
  std::shared_ptr<X11EventPoster> poster_ =
      std::make_shared<X11EventPoster>(X11EventPoster::Options{.scheduler = &scheduler_, .clock = &clock_});
  std::shared_ptr<X11Clipboard> clipboard_ = std::make_shared<X11Clipboard>();
  std::unique_ptr<TestWindow> window_;
  DesktopRect geometry_;
  std::unique_ptr<InputInjector> injector_;
  std::vector<std::string> lines_;
};

TEST_F(InjectorOnDesktop, ClicksLandAtTheWindowRelativePoint) {
  run(CommandKind::pointerClick, at(30, 40));
  run(CommandKind::pointerClick, at(300, 200, "right"));
  ASSERT_TRUE(window_->waitForCount(Kind::buttonRelease, 2));
  auto buttons = ofKind(window_->events(), {Kind::buttonPress, Kind::buttonRelease});
  ASSERT_EQ(buttons.size(), 4u);
  // Where the presses land is what matters. A release may report where the
  // pointer is by the time the window manager lets the frozen click through.
  const struct {
    Kind kind;
    unsigned button;
  } expected[] = {{Kind::buttonPress, 1}, {Kind::buttonRelease, 1}, {Kind::buttonPress, 3}, {Kind::buttonRelease, 3}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(buttons[i].kind, expected[i].kind) << i;
    EXPECT_EQ(buttons[i].button, expected[i].button) << i;
  }
  EXPECT_EQ(buttons[0].x, 30);
  EXPECT_EQ(buttons[0].y, 40);
  EXPECT_EQ(buttons[2].x, 300);
  EXPECT_EQ(buttons[2].y, 200);
  EXPECT_EQ(lines_.front(), "[InputInjector] execute: pointer_click");
}

TEST_F(InjectorOnDesktop, DoubleClickIsTwoFastPairs) {
  run(CommandKind::pointerDoubleClick, at(50, 60));
  ASSERT_TRUE(window_->waitForCount(Kind::buttonRelease, 2));
  auto buttons = ofKind(window_->events(), {Kind::buttonPress, Kind::buttonRelease});
  ASSERT_EQ(buttons.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(buttons[i].kind, i % 2 == 0 ? Kind::buttonPress : Kind::buttonRelease);
    EXPECT_EQ(buttons[i].button, 1u);
  }
  EXPECT_LE(buttons[3].serverTime - buttons[0].serverTime, 100u);
}

TEST_F(InjectorOnDesktop, DragMovesWithTheButtonHeld) {
  run(CommandKind::pointerDown, at(20, 20));
  run(CommandKind::pointerDrag, at(120, 80));
  run(CommandKind::pointerUp, at(120, 80));
  ASSERT_TRUE(window_->waitForCount(Kind::buttonRelease, 1));
  auto events = window_->events();
  auto press = std::find_if(events.begin(), events.end(), [](auto& e) { return e.kind == Kind::buttonPress; });
  ASSERT_NE(press, events.end());
  EXPECT_EQ(press->x, 20);
  auto dragged = std::find_if(press, events.end(), [](auto& e) {
    return e.kind == Kind::motion && e.x == 120 && e.y == 80;
  });
  ASSERT_NE(dragged, events.end());
  EXPECT_NE(dragged->state & Button1Mask, 0u);
  auto release = std::find_if(dragged, events.end(), [](auto& e) { return e.kind == Kind::buttonRelease; });
  ASSERT_NE(release, events.end());
  EXPECT_EQ(release->button, 1u);
}

TEST_F(InjectorOnDesktop, ScrollsBothAxesAsWheelButtons) {
  run(CommandKind::pointerMove, at(100, 100));
  run(CommandKind::scroll, {{"dy", "2"}});
  run(CommandKind::scroll, {{"dy", "-1"}});
  run(CommandKind::scroll2D, {{"dx", "1"}, {"dy", "0"}});
  run(CommandKind::scroll2D, {{"dx", "-1"}, {"dy", "0"}});
  ASSERT_TRUE(window_->waitForCount(Kind::buttonPress, 5));
  std::vector<unsigned> pressed;
  for (const auto& event : ofKind(window_->events(), {Kind::buttonPress})) pressed.push_back(event.button);
  EXPECT_EQ(pressed, (std::vector<unsigned>{4, 4, 5, 6, 7}));
}

TEST_F(InjectorOnDesktop, CommandShiftTArrivesAsControlShiftT) {
  focusWindow();
  run(CommandKind::shortcut, {{"combo", "cmd+shift+t"}});
  // Control, Shift and T, each pressed and released.
  ASSERT_TRUE(window_->waitUntil([](const std::vector<ReceivedEvent>& events) {
    return ofKind(events, {Kind::keyRelease}).size() == 3;
  }));
  auto presses = ofKind(window_->events(), {Kind::keyPress});
  ASSERT_FALSE(presses.empty());
  const auto& key = presses.back();
  EXPECT_EQ(key.keysym, static_cast<unsigned long>('T'));
  EXPECT_EQ(key.state & (ControlMask | ShiftMask | Mod1Mask), unsigned(ControlMask | ShiftMask));
  // Every key is released again.
  EXPECT_EQ(ofKind(window_->events(), {Kind::keyPress}).size(), ofKind(window_->events(), {Kind::keyRelease}).size());
}

TEST_F(InjectorOnDesktop, TypesUnicodeTextExactlyAndRestoresTheKeymap) {
  const std::string text = "Hé ✓ Ω€ 😀 ü! 日本";
  auto before = keymapNow();
  focusWindow();
  run(CommandKind::textSubmit, {{"text", text}, {"mode", "key"}});
  EXPECT_TRUE(window_->waitUntil([&](const std::vector<ReceivedEvent>& events) { return testing::typedTextOf(events) == text; }))
      << window_->typedText();
  EXPECT_EQ(window_->typedText(), text);
  // A client that reads keys without XKB sees the same characters: upper
  // case stays upper case on the spare keys too.
  EXPECT_EQ(testing::coreTypedTextOf(window_->events()), text);
  idle();
  EXPECT_EQ(keymapNow(), before);
}

TEST_F(InjectorOnDesktop, UpperCaseThroughSpareKeysStaysUpperCaseForCoreClients) {
  const std::string text = "ΩωÄäÉ";
  focusWindow();
  run(CommandKind::textSubmit, {{"text", text}, {"mode", "key"}});
  EXPECT_TRUE(window_->waitUntil([&](const std::vector<ReceivedEvent>& events) {
    return testing::typedTextOf(events) == text;
  })) << window_->typedText();
  EXPECT_EQ(testing::coreTypedTextOf(window_->events()), text);
}

TEST_F(InjectorOnDesktop, ManyStackedCombiningMarksArriveWhole) {
  // One grapheme with more distinct missing characters than the keymap has
  // spare keys, typed to a client that says when it has read them.
  std::string text = "e";
  for (char32_t mark = 0x300; mark < 0x340; ++mark) {
    text += static_cast<char>(0xC0 | (mark >> 6));
    text += static_cast<char>(0x80 | (mark & 0x3F));
  }
  auto before = keymapNow();
  window_ = std::make_unique<TestWindow>(
      TestWindow::Options{.x = 200, .y = 150, .width = 400, .height = 300, .answersPings = true});
  focusWindow();
  run(CommandKind::textSubmit, {{"text", text}, {"mode", "key"}});
  EXPECT_TRUE(window_->waitUntil([&](const std::vector<ReceivedEvent>& events) {
    return testing::typedTextOf(events) == text;
  })) << window_->typedText();
  idle();
  EXPECT_EQ(keymapNow(), before);
}

struct LayoutCase {
  const char* name;
  int group;
  bool capsLock;
};
constexpr LayoutCase kLayoutCases[] = {{"first group", 0, false},
                                       {"first group and caps lock", 0, true},
                                       {"second group", 1, false},
                                       {"second group and caps lock", 1, true}};

// Latin, Greek, Cyrillic (the second group's own letters), Latin-1 in both
// cases, CJK, an emoji and a combining mark after its letter.
const std::string kMixedText = "Hello Ω Привет äÉ 日本 👍 e\u0301";

/// Runs `typeOnce` under the us,ru layout in each group with Caps Lock off
/// and on; checks that the locks stay as they were and that the keymap comes
/// back once typing has been idle (`idle`). False when the layout cannot be
/// changed here.
bool acrossGroupsAndCapsLock(const std::function<void(const LayoutCase&)>& typeOnce,
                             const std::function<void()>& idle) {
  LayoutSwitch layout;
  if (!layout.ready()) return false;
  const auto before = keymapNow();
  for (const LayoutCase& c : kLayoutCases) {
    LayoutSwitch::set(c.group, c.capsLock);
    const auto locks = LayoutSwitch::locks();
    typeOnce(c);
    EXPECT_EQ(LayoutSwitch::locks(), locks) << c.name;
  }
  idle();
  EXPECT_EQ(keymapNow(), before);
  return true;
}

TEST_F(InjectorOnDesktop, TextArrivesAsSentUnderAnyGroupAndLock) {
  LayoutSwitch layout;
  if (!layout.ready()) GTEST_SKIP() << "setxkbmap or xkbcomp could not change the private desktop's layout";

  const std::string text = "abc Hello, World! 123 Ω é";
  for (const LayoutCase& c : {kLayoutCases[2], kLayoutCases[1], kLayoutCases[3]}) {
    LayoutSwitch::set(c.group, c.capsLock);
    focusWindow();
    run(CommandKind::textSubmit, {{"text", text}, {"mode", "key"}});
    EXPECT_TRUE(window_->waitUntil([&](const std::vector<ReceivedEvent>& events) {
      return testing::typedTextOf(events) == text;
    }, 3s)) << c.name << ": " << window_->typedText();
  }
}

TEST_F(InjectorOnDesktop, MixedScriptsArriveExactlyAndTheKeyboardIsLeftAsItWas) {
  const bool ran = acrossGroupsAndCapsLock([&](const LayoutCase& c) {
    focusWindow();
    run(CommandKind::textSubmit, {{"text", kMixedText}, {"mode", "key"}});
    EXPECT_TRUE(window_->waitUntil([&](const std::vector<ReceivedEvent>& events) {
      return testing::typedTextOf(events) == kMixedText;
    }, 20s)) << c.name << ": " << window_->typedText();
    // A client that reads keys by the core rules, which apply Caps Lock to
    // whatever the key gives.
    EXPECT_EQ(testing::coreTypedTextOf(window_->events()), kMixedText) << c.name;
    if (c.group == 1) {
      // The second group's Cyrillic keys type the Cyrillic letters: their
      // keysyms are the layout's own, not Unicode keysyms of spare keys.
      std::string cyrillic;
      for (const auto& event : ofKind(window_->events(), {Kind::keyPress})) {
        if (event.keysym >= 0x6a0 && event.keysym <= 0x6ff) cyrillic += event.text;
      }
      EXPECT_EQ(cyrillic, "Привет") << c.name;
    }
  }, [&] { idle(); });
  if (!ran) GTEST_SKIP() << "setxkbmap or xkbcomp could not change the private desktop's layout";
}

TEST_F(InjectorOnDesktop, ABusyClientStillReadsSpareKeysWithTheirCharacters) {
  // A client decodes a key with the keymap it finds when it gets to the
  // key, not the one of the moment it was pressed.
  const std::string text = "Ω✓ü";
  const auto before = keymapNow();
  focusWindow();
  window_->holdEvents(true);
  run(CommandKind::textSubmit, {{"text", text}, {"mode", "key"}});
  window_->holdEvents(false);
  EXPECT_TRUE(window_->waitUntil([&](const std::vector<ReceivedEvent>& events) {
    return testing::typedTextOf(events) == text;
  }, 20s)) << window_->typedText();
  EXPECT_EQ(testing::coreTypedTextOf(window_->events()), text);
  const auto pressedKeys = [&] {
    std::vector<unsigned> keys;
    for (const auto& event : ofKind(window_->events(), {Kind::keyPress})) keys.push_back(event.keycode);
    return keys;
  };
  const auto first = pressedKeys();

  // Typing again soon uses the same keys, with no change of the keymap
  // in between; only idle typing puts the keymap back.
  scheduler_.advance(X11EventPoster::Options{}.spareKeysIdle / 2);
  EXPECT_NE(keymapNow(), before);
  focusWindow();
  run(CommandKind::textSubmit, {{"text", text}, {"mode", "key"}});
  EXPECT_TRUE(window_->waitUntil([&](const std::vector<ReceivedEvent>& events) {
    return testing::typedTextOf(events) == text;
  }, 20s)) << window_->typedText();
  EXPECT_EQ(pressedKeys(), first);
  scheduler_.advance(X11EventPoster::Options{}.spareKeysIdle / 2);
  EXPECT_NE(keymapNow(), before);
  idle();
  EXPECT_EQ(keymapNow(), before);
}

TEST_F(InjectorOnDesktop, AGtkEntryGetsTheTextAsSentUnderAnyGroupAndLock) {
  if (kGtkEntry == nullptr) GTEST_SKIP() << "the GTK 3 test entry was not built (libgtk-3-dev missing)";
  const bool ran = acrossGroupsAndCapsLock([&](const LayoutCase& c) {
    EntryApp entry(kGtkEntry);
    ASSERT_TRUE(entry.started()) << c.name;
    ASSERT_TRUE(entry.awaitLine([](const std::string& line) { return line == "focused"; }, 60s)) << c.name;
    run(CommandKind::textSubmit, {{"text", kMixedText}, {"mode", "key"}});
    EXPECT_TRUE(entry.awaitLine([](const std::string& line) { return line == "text:" + kMixedText; }, 30s))
        << c.name << ": " << entry.text();
  }, [&] { idle(); });
  if (!ran) GTEST_SKIP() << "setxkbmap or xkbcomp could not change the private desktop's layout";
}

TEST_F(InjectorOnDesktop, AShortcutRightAfterTypingReachesAGtkAcceleratorInTheSecondGroup) {
  if (kGtkEntry == nullptr) GTEST_SKIP() << "the GTK 3 test entry was not built (libgtk-3-dev missing)";
  LayoutSwitch layout("us,ru");
  if (!layout.ready()) GTEST_SKIP() << "setxkbmap or xkbcomp could not change the private desktop's layout";
  for (bool capsLock : {false, true}) {
    LayoutSwitch::set(1, capsLock);
    EntryApp entry(kGtkEntry);
    ASSERT_TRUE(entry.started());
    ASSERT_TRUE(entry.awaitLine([](const std::string& line) { return line == "focused"; }, 60s));
    // In the second group "t" and "c" go through spare keys, which still
    // hold them when the shortcut comes.
    run(CommandKind::textSubmit, {{"text", "tc "}, {"mode", "key"}});
    EXPECT_NO_THROW(run(CommandKind::shortcut, {{"combo", "ctrl+shift+t"}}));
    EXPECT_TRUE(entry.awaitLine([](const std::string& line) { return line == "accelerator:ctrl+shift+t"; }, 30s))
        << "caps lock " << capsLock << ", entry text: " << entry.text();
    EXPECT_EQ(entry.text(), "tc ");
  }
}

TEST_F(InjectorOnDesktop, LetterShortcutsReachGtkQtAndCoreClientsUnderASingleRussianLayout) {
  if (kGtkEntry == nullptr || kQtEntry == nullptr) {
    GTEST_SKIP() << "the GTK 3 or Qt 6 test entry was not built (libgtk-3-dev or qt6-base-dev missing)";
  }
  LayoutSwitch layout("ru");
  if (!layout.ready()) GTEST_SKIP() << "setxkbmap or xkbcomp could not change the private desktop's layout";
  const struct {
    const char* combo;
    const char* accelerator;
    const char* letter;  // as a client without XKB reads the key
    unsigned modifiers;
  } combos[] = {{"ctrl+shift+t", "accelerator:ctrl+shift+t", "T", ControlMask | ShiftMask},
                {"cmd+q", "accelerator:ctrl+q", "q", ControlMask}};

  focusWindow();
  for (const auto& c : combos) {
    window_->clear();
    EXPECT_NO_THROW(run(CommandKind::shortcut, {{"combo", c.combo}})) << c.combo;
    const auto letterPressed = [&](const std::vector<ReceivedEvent>& events) {
      for (const auto& event : ofKind(events, {Kind::keyPress})) {
        if ((event.state & ControlMask) != 0 && !event.coreText.empty()) return true;
      }
      return false;
    };
    ASSERT_TRUE(window_->waitUntil(letterPressed, 30s)) << c.combo;
    for (const auto& event : ofKind(window_->events(), {Kind::keyPress})) {
      if ((event.state & ControlMask) == 0 || event.coreText.empty()) continue;
      EXPECT_EQ(event.coreText, c.letter) << c.combo;
      EXPECT_EQ(event.text, c.letter) << c.combo;
      EXPECT_EQ(event.state & (ControlMask | ShiftMask | Mod1Mask), c.modifiers) << c.combo;
    }
  }

  for (const char* program : {kGtkEntry, kQtEntry}) {
    EntryApp app(program);
    ASSERT_TRUE(app.started()) << program;
    ASSERT_TRUE(app.awaitLine([](const std::string& line) { return line == "focused"; }, 60s)) << program;
    for (const auto& c : combos) {
      EXPECT_NO_THROW(run(CommandKind::shortcut, {{"combo", c.combo}})) << program << " " << c.combo;
      EXPECT_TRUE(app.awaitLine([&](const std::string& line) { return line == c.accelerator; }, 30s))
          << program << " " << c.combo;
    }
  }
}

TEST_F(InjectorOnDesktop, AnEnterSentRightAfterALongTextArrivesAfterIt) {
  // The queue drops a command that waited 5 s: the text before it has to be
  // typed well within that.
  const struct {
    const char* name;
    std::string text;
  } texts[] = {
      {"Russian", "Съешь же ещё этих мягких французских булок, да выпей чаю. В чащах юга жил бы цитрус? Да, но "
                  "фальшивый экземпляр! Широкая электрификация южных губерний даст мощный толчок подъёму."},
      {"100 Japanese from 50", drawnFrom(kana(50), 100, 7)},
      {"300 Japanese from 150", drawnFrom(kana(150), 300, 11)},
  };
  // A client that answers pings, as GTK and Qt applications do, alone on
  // the desktop.
  window_.reset();
  TestWindow client({.x = 200, .y = 150, .width = 400, .height = 300, .answersPings = true});
  TimerScheduler timers("qmz.timer");
  auto queue = testing::queueRunning(*injector_, timers);
  for (const auto& t : texts) {
    ASSERT_TRUE(client.focus());
    client.clear();
    const auto now = std::chrono::system_clock::now();
    const ControlCommand typing{Uuid::random(), CommandSource::human, 100, CommandKind::textSubmit,
                                {{"text", t.text}, {"mode", "key"}}, false, now};
    queue->enqueue(typing, std::nullopt);
    // The queue puts a human command at its head: the Enter follows the
    // text once the text is being typed.
    testing::resultPast(*queue, typing.id, {CommandStatus::queued});
    const ControlCommand enter{Uuid::random(), CommandSource::human, 100, CommandKind::shortcut,
                               {{"combo", "enter"}}, false, now};
    queue->enqueue(enter, std::nullopt);
    EXPECT_TRUE(client.waitUntil([&](const std::vector<ReceivedEvent>& events) {
      return testing::typedTextOf(events) == t.text + "\n";
    }, 60s)) << t.name << ": " << client.typedText();
    // The key reaches the client before the command's result is recorded.
    for (const ControlCommand* command : {&typing, &enter}) {
      const auto result = testing::resultPast(*queue, command->id);
      ASSERT_TRUE(result.has_value()) << t.name;
      EXPECT_EQ(rawValue(result->status), "succeeded")
          << t.name << " " << rawValue(command->kind) << " " << (result->errorCode ? result->errorCode->rawValue() : "");
    }
  }
}

TEST_F(InjectorOnDesktop, AClientThatReadsLateGetsEveryCharacterWhenSpareKeysAreReused) {
  // Far more distinct characters the layout lacks than spare keys hold, so
  // keys are given new characters while the client still has strokes of
  // their old ones to read.
  const std::string text = drawnFrom(kana(100), 150, 5);
  // Fewer distinct characters: two rounds of reused keys, each waiting for
  // a client far behind.
  std::string fewer;
  for (char32_t cp : kana(90) + kana(20)) fewer += testing::keysymText(0x1000000u | cp);
  const struct {
    const char* name;
    std::chrono::milliseconds lag;
    bool answersPings;
    const std::string& text;
    bool idleWhileReading;  // the spare keys' idle time passes before the client has read the text
  } clients[] = {
      {"answers pings, 1.5 s behind", 1500ms, true, text, false},
      // Cannot say when it has read: no key of its text is given another
      // character, so the text ends failed where it would need one.
      {"answers no pings, 0.2 s behind", 200ms, false, text, false},
      {"answers pings, 6 s behind", 6000ms, true, fewer, true},  // beyond the idle time
  };
  window_.reset();
  for (const auto& c : clients) {
    TestWindow client({.x = 200, .y = 150, .width = 400, .height = 300, .readLag = c.lag, .answersPings = c.answersPings});
    ASSERT_TRUE(client.focus(60s)) << c.name;
    if (c.answersPings) {
      // A client is waited for once it has answered a ping: here, the one
      // after a first character (a client that falls behind answers its
      // first pings at once).
      run(CommandKind::textSubmit, {{"text", "\u30a2"}, {"mode", "key"}});
      ASSERT_TRUE(client.waitUntil([&](const auto& events) { return !testing::typedTextOf(events).empty(); }, 60s))
          << c.name;
    }
    client.clear();
    if (!c.answersPings) {
      EXPECT_THROW(run(CommandKind::textSubmit, {{"text", c.text}, {"mode", "key"}}), ClientStoppedReadingError);
      const std::string before = client.typedText();
      std::this_thread::sleep_for(c.lag + 500ms);  // what was sent arrives
      const auto events = client.events();
      const std::string read = testing::typedTextOf(events);
      EXPECT_GE(read.size(), before.size()) << c.name;
      EXPECT_LT(read.size(), c.text.size()) << c.name;
      EXPECT_EQ(read, c.text.substr(0, read.size())) << c.name;
      EXPECT_EQ(testing::coreTypedTextOf(events), read) << c.name;
      idle();
      continue;
    }
    run(CommandKind::textSubmit, {{"text", c.text}, {"mode", "key"}});
    if (c.idleWhileReading) idle();
    EXPECT_TRUE(client.waitUntil([&](const std::vector<ReceivedEvent>& events) {
      return testing::typedTextOf(events).size() >= c.text.size();
    }, 120s)) << c.name;
    EXPECT_EQ(client.typedText(), c.text) << c.name;
    EXPECT_EQ(testing::coreTypedTextOf(client.events()), c.text) << c.name;
  }
}

TEST_F(InjectorOnDesktop, AGtkEntryBesideBusyLoopsGetsTwoThousandMixedScriptCharactersExactly) {
  if (kGtkEntry == nullptr) GTEST_SKIP() << "the GTK 3 test entry was not built (libgtk-3-dev missing)";
  // Latin, Greek, Cyrillic, kana and emoji: far more distinct characters the
  // layout lacks than there are spare keys.
  std::u32string pool = U"abcdefghij ";
  for (char32_t cp = 0x3B1; cp <= 0x3C9; ++cp) pool.push_back(cp);
  for (char32_t cp = 0x430; cp <= 0x44F; ++cp) pool.push_back(cp);
  pool += kana(60);
  for (char32_t cp = 0x1F600; cp < 0x1F610; ++cp) pool.push_back(cp);
  const std::string text = drawnFrom(pool, 2000, 3);

  BusyLoops busy(8);
  EntryApp entry(kGtkEntry);
  ASSERT_TRUE(entry.started());
  ASSERT_TRUE(entry.awaitLine([](const std::string& line) { return line == "focused"; }, 60s));
  // The entry writes its whole text on every change: its output is read
  // while the text is typed, or the entry would stall on a full pipe.
  // The text's end is reported on this thread: an error thrown on the
  // typing thread would end the whole program with the loops still running.
  std::string typingError;
  std::thread typing([&] {
    try {
      run(CommandKind::textSubmit, {{"text", text}, {"mode", "key"}});
    } catch (const std::exception& error) {
      typingError = error.what();
    }
  });
  const bool arrived = entry.awaitLine([&](const std::string& line) { return line == "text:" + text; }, 300s);
  typing.join();
  EXPECT_EQ(typingError, "");
  EXPECT_TRUE(arrived);
  if (entry.text() != text) {
    std::size_t at = 0;
    while (at < std::min(text.size(), entry.text().size()) && text[at] == entry.text()[at]) ++at;
    ADD_FAILURE() << "the entry's text differs from byte " << at << " of " << text.size() << ": "
                  << entry.text().substr(at, 40);
  }
}

TEST_F(InjectorOnDesktop, PointerPositionsBeyondTheDesktopStopAtItsEdge) {
  XConnection connection;
  const int width = DisplayWidth(connection.display(), DefaultScreen(connection.display()));
  const int height = DisplayHeight(connection.display(), DefaultScreen(connection.display()));
  struct Case {
    const char* x;
    const char* y;
    int rootX;
    int rootY;
  };
  // Positions that X's 16-bit coordinates would wrap onto the desktop.
  for (const Case& c : {Case{"65636", "100", width - 1, 100}, Case{"-65436", "100", 0, 100},
                        Case{"32768", "200", width - 1, 200}, Case{"300", "-32769", 300, 0},
                        Case{"1e12", "1e12", width - 1, height - 1}}) {
    run(CommandKind::pointerMove, {{"x", c.x}, {"y", c.y}});
    XSync(XConnection::forThisThread().display(), False);  // the injector's connection on this thread
    Window root = 0, child = 0;
    int rootX = -1, rootY = -1, winX = 0, winY = 0;
    unsigned mask = 0;
    XQueryPointer(connection.display(), connection.rootWindow(), &root, &child, &rootX, &rootY, &winX, &winY, &mask);
    EXPECT_EQ(rootX, c.rootX) << c.x << "," << c.y;
    EXPECT_EQ(rootY, c.rootY) << c.x << "," << c.y;
  }
}

TEST_F(InjectorOnDesktop, RepeatedTypingDoesNotPileUpKeymapNotices) {
  // Every keymap change is announced to every client, the poster's own
  // connection included, which reads no events of its own.
  focusWindow();
  auto queued = [] { return XEventsQueued(XConnection::forThisThread().display(), QueuedAlready); };
  run(CommandKind::textSubmit, {{"text", "✓"}, {"mode", "key"}});
  const int afterOne = queued();
  for (int i = 0; i < 5; ++i) run(CommandKind::textSubmit, {{"text", "✓"}, {"mode", "key"}});
  EXPECT_LE(queued(), afterOne);
  EXPECT_TRUE(window_->waitUntil([](const std::vector<ReceivedEvent>& events) {
    return testing::typedTextOf(events) == "✓✓✓✓✓✓";
  })) << window_->typedText();
}

TEST_F(InjectorOnDesktop, PasteRoundTripsAndTheEarlierClipboardComesBack) {
  {
    TestWindow earlierOwner({.x = 700, .y = 500, .width = 100, .height = 100});
    earlierOwner.ownClipboard("earlier text");
    focusWindow();
    run(CommandKind::textSubmit, {{"text", "pasted ✓ text"}});
    ASSERT_TRUE(window_->waitForCount(Kind::paste, 1));
  }
  auto pastes = ofKind(window_->events(), {Kind::paste});
  ASSERT_EQ(pastes.size(), 1u);
  EXPECT_TRUE(pastes[0].ok);
  EXPECT_EQ(pastes[0].text, "pasted ✓ text");

  scheduler_.advance(150ms);
  EXPECT_EQ(window_->readClipboard(), "earlier text");  // served by the host now: the first owner is gone
}

TEST_F(InjectorOnDesktop, LargePastesTravelIncrementally) {
  std::string text;
  for (int i = 0; i < 100000; ++i) text += i % 100 == 99 ? "\n" : "é";
  focusWindow();
  run(CommandKind::textSubmit, {{"text", text}});
  ASSERT_TRUE(window_->waitForCount(Kind::paste, 1, 10s));
  auto paste = ofKind(window_->events(), {Kind::paste}).front();
  EXPECT_TRUE(paste.ok);
  EXPECT_EQ(paste.text.size(), text.size());
  EXPECT_TRUE(paste.text == text);
  scheduler_.advance(150ms);
  EXPECT_EQ(window_->readClipboard(500ms), std::nullopt);  // nothing was there before
}

TEST_F(InjectorOnDesktop, AStopEndsTypingBetweenGraphemesAndTheKeymapComesBackAsAfterAnyTyping) {
  // More distinct missing characters than there are spare keys, typed to a
  // client that cannot say when it has read: once every key holds one, the
  // text waits up to a minute for a key, a wait that only the stop ends.
  X11EventPoster::Options options{.heldPlaceWait = std::chrono::minutes(1), .scheduler = &scheduler_,
                                  .clock = &clock_};
  auto poster = std::make_shared<X11EventPoster>(options);
  InputInjector injector(poster, clipboard_, scheduler_, InputInjector::Options{.logLine = [](const std::string&) {}});
  std::string text;
  for (char32_t ideograph = 0x4E00; ideograph < 0x4E00 + 300; ++ideograph) {
    text += static_cast<char>(0xE0 | (ideograph >> 12));
    text += static_cast<char>(0x80 | ((ideograph >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (ideograph & 0x3F));
    text += "e\u0301";  // two strokes, one grapheme
  }
  auto before = keymapNow();
  focusWindow();

  std::stop_source stop;
  bool cutShort = false;
  std::thread typing([&] {
    try {
      injector.execute(command(CommandKind::textSubmit, {{"text", text}, {"mode", "key"}}), stop.get_token());
    } catch (const CommandStoppedError&) {
      cutShort = true;
    }
  });
  const bool started = window_->waitUntil(
      [](const std::vector<ReceivedEvent>& events) { return testing::typedTextOf(events).size() >= 12; }, 30s);
  stop.request_stop();
  typing.join();
  ASSERT_TRUE(started) << window_->typedText();
  EXPECT_TRUE(cutShort);

  // Whatever arrives after the marker's own stroke came before it.
  injector.execute(command(CommandKind::textSubmit, {{"text", "#"}, {"mode", "key"}}), {});
  ASSERT_TRUE(window_->waitUntil(
      [](const std::vector<ReceivedEvent>& events) { return testing::typedTextOf(events).ends_with("#"); }, 30s))
      << window_->typedText();
  std::string typed = window_->typedText();
  typed.pop_back();
  EXPECT_LT(typed.size(), text.size());
  EXPECT_TRUE(text.starts_with(typed)) << typed;
  std::size_t boundary = 0;
  for (const auto& grapheme : splitGraphemes(text)) {
    if (boundary >= typed.size()) break;
    boundary += grapheme.size();
  }
  EXPECT_EQ(boundary, typed.size()) << "typing stopped inside a grapheme: " << typed;

  idle();
  EXPECT_EQ(keymapNow(), before);
}

}  // namespace
}  // namespace qmz
