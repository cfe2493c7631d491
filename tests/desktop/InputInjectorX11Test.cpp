// The input injector with the X11 backends on a private desktop: what the
// recording test window receives.
#include <gtest/gtest.h>

#include "base/ManualScheduler.hpp"
#include "commands/InputInjectError.hpp"
#include "commands/InputInjector.hpp"
#include "desktop/X11Clipboard.hpp"
#include "desktop/X11EventPoster.hpp"
#include "desktop/XConnection.hpp"
#include "protocol/ControlCommand.hpp"
#include "support/TestWindow.hpp"
#include "support/VirtualDesktop.hpp"

// Last: Xlib's macros (None, Bool, …) would break the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace qmz {
namespace {

using namespace std::chrono_literals;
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

  void run(CommandKind kind, CommandArgs args) { injector_->execute(command(kind, std::move(args))); }
  /// Arguments for a point inside the test window.
  CommandArgs at(int x, int y, const char* button = "left") {
    return {{"x", std::to_string(geometry_.x + x)}, {"y", std::to_string(geometry_.y + y)}, {"button", button}};
  }
  void focusWindow() {
    ASSERT_TRUE(window_->focus());
    window_->clear();
  }

  ManualClock clock_;
  ManualScheduler scheduler_{clock_};
  std::shared_ptr<X11EventPoster> poster_ = std::make_shared<X11EventPoster>();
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

/// Each keycode's symbols, without the trailing empty ones (the server may
/// report the map with a different width after a change).
std::vector<std::vector<unsigned long>> keymapNow() {
  XConnection connection;
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(connection.display(), &min, &max);
  KeySym* map = XGetKeyboardMapping(connection.display(), static_cast<KeyCode>(min), max - min + 1, &per);
  std::vector<std::vector<unsigned long>> out;
  for (int keycode = 0; keycode <= max - min; ++keycode) {
    std::vector<unsigned long> symbols(map + keycode * per, map + (keycode + 1) * per);
    while (!symbols.empty() && symbols.back() == NoSymbol) symbols.pop_back();
    out.push_back(std::move(symbols));
  }
  XFree(map);
  return out;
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
  // spare keys.
  std::string text = "e";
  for (char32_t mark = 0x300; mark < 0x340; ++mark) {
    text += static_cast<char>(0xC0 | (mark >> 6));
    text += static_cast<char>(0x80 | (mark & 0x3F));
  }
  auto before = keymapNow();
  focusWindow();
  run(CommandKind::textSubmit, {{"text", text}, {"mode", "key"}});
  EXPECT_TRUE(window_->waitUntil([&](const std::vector<ReceivedEvent>& events) {
    return testing::typedTextOf(events) == text;
  })) << window_->typedText();
  EXPECT_EQ(keymapNow(), before);
}

/// Runs a command line against the private desktop; true when it succeeded.
bool runOnDesktop(const std::string& line) { return std::system((line + " >/dev/null 2>&1").c_str()) == 0; }

TEST_F(InjectorOnDesktop, TextArrivesAsSentUnderAnyGroupAndLock) {
  // The whole keyboard description is kept and put back afterwards, so the
  // other tests of this process find the keyboard they started with.
  char saved[] = "/tmp/qmz-keymap-XXXXXX";
  const int fd = ::mkstemp(saved);
  ASSERT_GE(fd, 0);
  ::close(fd);
  if (!runOnDesktop(std::string("xkbcomp -xkb \"$DISPLAY\" ") + saved) ||
      !runOnDesktop("setxkbmap -layout us,ru")) {
    std::remove(saved);
    GTEST_SKIP() << "setxkbmap or xkbcomp could not change the private desktop's layout";
  }
  struct Restore {
    std::string file;
    ~Restore() {
      XConnection connection;
      XkbLockGroup(connection.display(), XkbUseCoreKbd, 0);
      XkbLockModifiers(connection.display(), XkbUseCoreKbd, LockMask, 0);
      XSync(connection.display(), False);
      runOnDesktop("xkbcomp \"" + file + "\" \"$DISPLAY\"");
      std::remove(file.c_str());
    }
  } restore{saved};

  const std::string text = "abc Hello, World! 123 Ω é";
  struct Case {
    const char* name;
    int group;
    bool capsLock;
  };
  for (const Case& c : {Case{"second group", 1, false}, Case{"caps lock", 0, true},
                        Case{"second group and caps lock", 1, true}}) {
    {
      XConnection connection;
      XkbLockGroup(connection.display(), XkbUseCoreKbd, c.group);
      XkbLockModifiers(connection.display(), XkbUseCoreKbd, LockMask, c.capsLock ? LockMask : 0);
      XSync(connection.display(), False);
    }
    focusWindow();
    run(CommandKind::textSubmit, {{"text", text}, {"mode", "key"}});
    EXPECT_TRUE(window_->waitUntil([&](const std::vector<ReceivedEvent>& events) {
      return testing::typedTextOf(events) == text;
    }, 3s)) << c.name << ": " << window_->typedText();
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

}  // namespace
}  // namespace qmz
