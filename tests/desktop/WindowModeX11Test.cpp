// Commands aimed at a captured window, through the window-aware executor
// and the real X11 backends, on a private desktop whose window manager has
// several desktops: wheel steps reach the window wherever the pointer was,
// a window on another desktop, minimised or shaded is shown before input
// goes to it, a window kept above it never takes a press or a wheel step
// meant for it, a window that names no process (or one of another machine)
// gets its input like any other, and input for a window that cannot be
// shown fails instead of landing elsewhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "base/ManualScheduler.hpp"
#include "commands/InputInjector.hpp"
#include "commands/WindowAwareExecutor.hpp"
#include "desktop/X11Clipboard.hpp"
#include "desktop/X11EventPoster.hpp"
#include "desktop/X11Windows.hpp"
#include "desktop/XConnection.hpp"
#include "protocol/ControlCommand.hpp"
#include "support/ChildProgram.hpp"
#include "support/TempFolder.hpp"
#include "support/TerminalReader.hpp"
#include "support/TestWindow.hpp"
#include "support/TypingClients.hpp"
#include "support/VirtualDesktop.hpp"
#include "support/WindowStates.hpp"

// Last: Xlib's macros (None, Bool, …) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace qmz {
namespace {

using namespace std::chrono_literals;
using testing::ReceivedEvent;
using testing::TestWindow;
using testing::addState;
using testing::hasState;
using testing::lowestLeafIn;

/// A CARDINAL of a window, read once; nothing when it has none.
std::optional<unsigned long> cardinal(Window window, const char* name) {
  XConnection connection;
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (window == None) window = connection.rootWindow();
  XGetWindowProperty(connection.display(), window, connection.atom(name), 0, 1, False, XA_CARDINAL, &type, &format,
                     &items, &after, &data);
  std::optional<unsigned long> value;
  if (items == 1 && format == 32) value = reinterpret_cast<unsigned long*>(data)[0];
  if (data) XFree(data);
  return value;
}

std::optional<unsigned long> currentDesktop() { return cardinal(None, "_NET_CURRENT_DESKTOP"); }

/// Asks the window manager to show desktop `desktop`, as a pager does, and
/// waits until it has.
bool switchToDesktop(unsigned long desktop) {
  {
    XConnection connection;
    XEvent message{};
    message.xclient.type = ClientMessage;
    message.xclient.window = connection.rootWindow();
    message.xclient.message_type = connection.atom("_NET_CURRENT_DESKTOP");
    message.xclient.format = 32;
    message.xclient.data.l[0] = static_cast<long>(desktop);
    XSendEvent(connection.display(), connection.rootWindow(), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &message);
    XSync(connection.display(), False);
  }
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    if (currentDesktop() == desktop) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool isViewable(Window window) {
  XConnection connection;
  XWindowAttributes attributes{};
  return XGetWindowAttributes(connection.display(), window, &attributes) != 0 &&
         attributes.map_state == IsViewable;
}

bool waitUntil(const std::function<bool()>& done) {
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

/// The managed window titled `title`, once the window manager lists it.
std::optional<Window> managedWindowTitled(const std::string& title) {
  std::optional<Window> found;
  waitUntil([&] {
    XConnection connection;
    for (unsigned long window : connection.longProperty(connection.rootWindow(), "_NET_CLIENT_LIST", XA_WINDOW)) {
      char* name = nullptr;
      if (XFetchName(connection.display(), window, &name) != 0 && name != nullptr) {
        if (title == name) found = window;
        XFree(name);
      }
    }
    return found.has_value();
  });
  return found;
}

std::size_t countOf(const std::vector<ReceivedEvent>& events, ReceivedEvent::Kind kind) {
  return static_cast<std::size_t>(
      std::count_if(events.begin(), events.end(), [&](const ReceivedEvent& e) { return e.kind == kind; }));
}

class WindowModeOnDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    QMZ_REQUIRE_DESKTOP();
    if (!testing::VirtualDesktop::windowManagerPid()) GTEST_SKIP() << "the private desktop runs no window manager";
    if (currentDesktop() == std::nullopt) GTEST_SKIP() << "the window manager keeps no desktops";
    ASSERT_TRUE(switchToDesktop(0));
    injector_ = std::make_shared<InputInjector>(poster_, std::make_shared<X11Clipboard>(), scheduler_,
                                                InputInjector::Options{});
    executor_ = std::make_unique<WindowAwareExecutor>(
        injector_, windows_, [this] { return target_; },
        [this](std::uint32_t id) { return bounds_->bounds(id); }, [](const std::string&) {},
        [this] { return bounds_->pointer(); },
        [this](std::uint32_t id, const DesktopPoint& point) { return bounds_->ownsPoint(id, point); });
  }
  void TearDown() override {
    scheduler_.advance(X11EventPoster::Options{}.spareKeysIdle);
    switchToDesktop(0);
  }

  void run(CommandKind kind, CommandArgs args) {
    executor_->execute(ControlCommand{Uuid::random(), CommandSource::human, 100, kind, std::move(args), false, Date{}},
                       {});
  }
  void type(const std::string& text) { run(CommandKind::textSubmit, {{"text", text}, {"mode", "key"}}); }
  void click(const DesktopPoint& point) {
    run(CommandKind::pointerClick,
        {{"x", std::to_string(point.x)}, {"y", std::to_string(point.y)}, {"button", "left"}});
  }
  /// Puts the pointer at `point` with the whole display watched.
  void movePointer(const DesktopPoint& point) {
    const CaptureTarget kept = target_;
    target_ = CaptureTarget::display();
    run(CommandKind::pointerMove, {{"x", std::to_string(point.x)}, {"y", std::to_string(point.y)}});
    target_ = kept;
  }

  ManualClock clock_;
  ManualScheduler scheduler_{clock_};
  std::shared_ptr<X11EventPoster> poster_ =
      std::make_shared<X11EventPoster>(X11EventPoster::Options{.scheduler = &scheduler_, .clock = &clock_});
  std::shared_ptr<InputInjector> injector_;
  std::shared_ptr<X11WindowManager> windows_ = std::make_shared<X11WindowManager>();
  std::shared_ptr<X11WindowBoundsLookup> bounds_ = std::make_shared<X11WindowBoundsLookup>();
  CaptureTarget target_ = CaptureTarget::display();
  std::unique_ptr<WindowAwareExecutor> executor_;
};

TEST_F(WindowModeOnDesktop, AScrollAfterATapOnTheDesktopScrollsTheWindowAndLaterTextStillReachesIt) {
  TestWindow window({.x = 300, .y = 200, .width = 400, .height = 300, .title = "qmz-window-mode"});
  ASSERT_TRUE(window.focus());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    window.clear();
    // The whole display watched: a tap on the empty desktop leaves the
    // pointer there.
    target_ = CaptureTarget::display();
    run(CommandKind::pointerClick, {{"x", "60"}, {"y", "900"}, {"button", "left"}});
    target_ = CaptureTarget::window(window.id());
    ASSERT_NO_THROW(type("two"));
    ASSERT_TRUE(window.waitUntil([](const auto& events) { return testing::typedTextOf(events) == "two"; }, 30s))
        << window.typedText();

    ASSERT_NO_THROW(run(CommandKind::scroll, {{"dy", "-3"}}));
    EXPECT_TRUE(window.waitForCount(ReceivedEvent::Kind::buttonRelease, 3, 30s));
    for (const auto& event : window.events()) {
      if (event.kind == ReceivedEvent::Kind::buttonPress) {
        EXPECT_EQ(event.button, 5u);  // a negative dy turns down
      }
    }
    EXPECT_EQ(currentDesktop(), 0u) << "the wheel reached the desktop behind the window";

    ASSERT_NO_THROW(type("three"));
    EXPECT_TRUE(window.waitUntil([](const auto& events) { return testing::typedTextOf(events) == "twothree"; }, 30s))
        << window.typedText();
  }
}

TEST_F(WindowModeOnDesktop, AWindowOnAnotherDesktopOrMinimisedIsShownBeforeTheTextGoesToIt) {
  TestWindow window({.x = 300, .y = 200, .width = 400, .height = 300, .title = "qmz-window-mode"});
  ASSERT_TRUE(window.focus());
  const auto home = cardinal(window.id(), "_NET_WM_DESKTOP");
  ASSERT_EQ(home, 0u);
  target_ = CaptureTarget::window(window.id());

  // The user went to another desktop meanwhile (a wheel on the desktop, a
  // pager): the window manager has unmapped the window.
  ASSERT_TRUE(switchToDesktop(2));
  ASSERT_TRUE(waitUntil([&] { return !isViewable(window.id()); }));
  window.clear();
  ASSERT_NO_THROW(type("back"));
  EXPECT_EQ(currentDesktop(), 0u);
  EXPECT_TRUE(window.waitUntil([](const auto& events) { return testing::typedTextOf(events) == "back"; }, 30s))
      << window.typedText();

  // Minimised.
  {
    XConnection connection;
    XIconifyWindow(connection.display(), window.id(), DefaultScreen(connection.display()));
    XSync(connection.display(), False);
  }
  ASSERT_TRUE(waitUntil([&] { return !isViewable(window.id()); }));
  window.clear();
  ASSERT_NO_THROW(run(CommandKind::shortcut, {{"combo", "ctrl+u"}}));
  EXPECT_TRUE(isViewable(window.id()));
  EXPECT_TRUE(window.waitUntil([](const auto& events) {
    for (const auto& event : events) {
      if (event.kind == ReceivedEvent::Kind::keyPress && event.keysym == 'u' && (event.state & ControlMask) != 0) {
        return true;
      }
    }
    return false;
  }, 30s));
}

TEST_F(WindowModeOnDesktop, InputForAClosedWindowFailsAndNothingReachesTheWindowThatHasTheFocus) {
  TestWindow other({.x = 200, .y = 150, .width = 400, .height = 300, .title = "qmz-other"});
  std::uint32_t closed = 0;
  {
    TestWindow window({.x = 300, .y = 200, .width = 400, .height = 300, .title = "qmz-window-mode"});
    closed = window.id();
  }
  ASSERT_TRUE(other.focus());
  other.clear();
  target_ = CaptureTarget::window(closed);
  EXPECT_THROW(type("lost"), WindowRaiseError);
  EXPECT_THROW(run(CommandKind::shortcut, {{"combo", "enter"}}), WindowRaiseError);
  EXPECT_THROW(run(CommandKind::scroll, {{"dy", "2"}}), PointerBoundsGuardError);
  EXPECT_THROW(run(CommandKind::pointerClick, {{"x", "10"}, {"y", "10"}, {"button", "left"}}),
               PointerBoundsGuardError);
  // A mark typed with the whole display watched arrives after anything
  // that was posted before it.
  target_ = CaptureTarget::display();
  ASSERT_NO_THROW(type("."));
  ASSERT_TRUE(other.waitUntil([](const auto& events) { return !testing::typedTextOf(events).empty(); }, 30s));
  EXPECT_EQ(other.typedText(), ".");
  for (const auto& event : other.events()) EXPECT_NE(event.kind, ReceivedEvent::Kind::buttonPress);
}

// A shaded window stays mapped and may keep the focus with only its title
// bar shown: a tap aimed into it would reach the desktop behind it, and a
// wheel step there turns the window manager's desktops over.
TEST_F(WindowModeOnDesktop, AShadedWindowIsUnrolledBeforeATapOrAWheelStepGoesToIt) {
  TestWindow window({.x = 300, .y = 200, .width = 400, .height = 300, .title = "qmz-shaded"});
  ASSERT_TRUE(window.focus());
  const auto area = bounds_->bounds(window.id());
  ASSERT_TRUE(area);
  target_ = CaptureTarget::window(window.id());
  const DesktopPoint centre{area->x + area->width / 2, area->y + area->height / 2};

  ASSERT_TRUE(addState(window.id(), "_NET_WM_STATE_SHADED"));
  window.clear();
  ASSERT_NO_THROW(click(centre));
  EXPECT_TRUE(window.waitForCount(ReceivedEvent::Kind::buttonRelease, 1, 30s)) << "the tap reached nothing";
  EXPECT_FALSE(hasState(window.id(), "_NET_WM_STATE_SHADED"));

  ASSERT_TRUE(addState(window.id(), "_NET_WM_STATE_SHADED"));
  window.clear();
  ASSERT_NO_THROW(run(CommandKind::scroll, {{"dy", "-3"}}));
  EXPECT_EQ(currentDesktop(), 0u) << "the wheel reached the desktop behind the window";
  EXPECT_TRUE(window.waitForCount(ReceivedEvent::Kind::buttonRelease, 3, 30s));
}

TEST_F(WindowModeOnDesktop, AShadedTerminalTakesAWheelStepAndThenTheText) {
  testing::TempFolder folder;
  testing::XtermCat terminal(folder.path() / "typed", "qmz-shaded-xterm");
  if (!terminal.whyNot().empty()) GTEST_SKIP() << terminal.whyNot();
  ASSERT_TRUE(terminal.focus(60s));
  const auto window = managedWindowTitled("qmz-shaded-xterm");
  ASSERT_TRUE(window);
  target_ = CaptureTarget::window(static_cast<std::uint32_t>(*window));
  ASSERT_TRUE(addState(*window, "_NET_WM_STATE_SHADED"));
  ASSERT_NO_THROW(run(CommandKind::scroll, {{"dy", "-3"}}));
  EXPECT_EQ(currentDesktop(), 0u) << "the wheel reached the desktop behind the terminal";
  EXPECT_FALSE(hasState(*window, "_NET_WM_STATE_SHADED"));
  ASSERT_NO_THROW(type("after\n"));
  EXPECT_TRUE(terminal.waitUntil([](const std::string& text) { return text == "after\n"; }, 30s))
      << terminal.contents();
}

// Another program's window kept above the others stays above the raised
// target: a press where it lies would land in it, and a wheel step goes to
// a part of the target it leaves free.
TEST_F(WindowModeOnDesktop, AWindowKeptAboveTheTargetTakesNoPressOrWheelStepMeantForIt) {
  if (testing::kGtkEntry == nullptr) GTEST_SKIP() << "the GTK 3 test entry was not built (libgtk-3-dev missing)";
  testing::EntryApp entry(testing::kGtkEntry);
  ASSERT_TRUE(entry.started());
  ASSERT_TRUE(entry.awaitLine([](const std::string& line) { return line == "focused"; }, 60s));
  const auto gtk = managedWindowTitled("qmz-gtk-entry");
  ASSERT_TRUE(gtk);
  const auto area = bounds_->bounds(static_cast<std::uint32_t>(*gtk));
  ASSERT_TRUE(area);
  // The right half of the entry's window lies under the other window.
  TestWindow above({.x = int(area->x + area->width / 2), .y = int(area->y) - 60, .width = 400, .height = 300,
                    .title = "qmz-kept-above"});
  ASSERT_TRUE(addState(above.id(), "_NET_WM_STATE_ABOVE"));
  const auto cover = bounds_->bounds(above.id());
  ASSERT_TRUE(cover);
  const double left = std::max(area->x, cover->x), top = std::max(area->y, cover->y);
  const double right = std::min(area->x + area->width, cover->x + cover->width);
  const double bottom = std::min(area->y + area->height, cover->y + cover->height);
  ASSERT_LT(left + 4, right);
  ASSERT_LT(top + 4, bottom);
  const DesktopPoint covered{(left + right) / 2, (top + bottom) / 2};
  target_ = CaptureTarget::window(static_cast<std::uint32_t>(*gtk));
  above.clear();

  EXPECT_THROW(click(covered), WindowCoveredError);
  movePointer(covered);
  ASSERT_NO_THROW(run(CommandKind::scroll, {{"dy", "2"}}));
  ASSERT_NO_THROW(type("abc"));
  EXPECT_TRUE(entry.awaitLine([](const std::string& line) { return line == "text:abc"; }, 30s)) << entry.text();
  // A press on the part of the entry left free goes through (after the
  // text: where a press puts the entry's cursor is the entry's affair).
  EXPECT_NO_THROW(click({area->x + 10, area->y + area->height / 2}));
  // What reached the other window by now reached it before the text.
  EXPECT_EQ(countOf(above.events(), ReceivedEvent::Kind::buttonPress), 0u);
  EXPECT_EQ(currentDesktop(), 0u);
}

// xeyes, xmessage and xload name no process; a window brought over ssh -X
// names one of another machine. The window manager shows them all.
TEST_F(WindowModeOnDesktop, WindowsThatNameNoProcessHereTakeTapsWheelStepsAndText) {
  const struct {
    const char* name;
    TestWindow::Options options;
  } cases[] = {
      {"no process", {.x = 300, .y = 200, .width = 400, .height = 300, .title = "qmz-no-pid", .pid = -1}},
      {"a process of another machine",
       {.x = 300, .y = 200, .width = 400, .height = 300, .title = "qmz-remote", .pid = 1,
        .machine = "qmz-elsewhere"}},
  };
  TestWindow other({.x = 900, .y = 300, .width = 400, .height = 300, .title = "qmz-other"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestWindow window(c.options);
    ASSERT_TRUE(other.focus());
    std::optional<DesktopRect> area;
    ASSERT_TRUE(waitUntil([&] { return (area = bounds_->bounds(window.id())).has_value(); }))
        << "the window manager does not list the window";
    target_ = CaptureTarget::window(window.id());
    ASSERT_NO_THROW(click({area->x + 20, area->y + 20}));
    ASSERT_NO_THROW(run(CommandKind::scroll, {{"dy", "1"}}));
    ASSERT_NO_THROW(type("id"));
    EXPECT_TRUE(window.waitUntil([](const auto& events) {
      return countOf(events, ReceivedEvent::Kind::buttonRelease) == 2 && testing::typedTextOf(events) == "id";
    }, 30s)) << window.typedText();
  }
}

TEST_F(WindowModeOnDesktop, XmessageTargetedByItsIdTakesTheTapAndTheEnterThatAnswerIt) {
  TestWindow other({.x = 900, .y = 300, .width = 400, .height = 300, .title = "qmz-other"});
  for (const bool tap : {true, false}) {
    SCOPED_TRACE(tap ? "a tap on its button" : "Enter");
    testing::ChildProgram xmessage({"xmessage", "-print", "-geometry", "+200+200", "-title", "qmz-xmessage",
                                    "-buttons", "okay", "-default", "okay", "window mode"});
    if (!xmessage.whyNot().empty()) GTEST_SKIP() << xmessage.whyNot() << " (apt-get install x11-utils)";
    const auto window = managedWindowTitled("qmz-xmessage");
    ASSERT_TRUE(window);
    ASSERT_TRUE(other.focus());
    target_ = CaptureTarget::window(static_cast<std::uint32_t>(*window));
    if (tap) {
      const auto button = lowestLeafIn(*window);
      ASSERT_TRUE(button) << "no button found in xmessage's window";
      EXPECT_NO_THROW(click(*button));
    } else {
      EXPECT_NO_THROW(run(CommandKind::shortcut, {{"combo", "enter"}}));
    }
    // The button says its name; Enter answers with the default button
    // silently. Either way xmessage ends with the first button's status.
    if (tap) {
      EXPECT_EQ(xmessage.readLine(30s), "okay");
    }
    EXPECT_EQ(xmessage.awaitExit(30s), 101);
  }
  EXPECT_EQ(other.typedText(), "");
}

}  // namespace
}  // namespace qmz
