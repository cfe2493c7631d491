// Commands aimed at a captured window, through the window-aware executor
// and the real X11 backends, on a private desktop whose window manager has
// several desktops: wheel steps reach the window wherever the pointer was,
// a window on another desktop or minimised is shown before input goes to
// it, and input for a window that cannot be shown fails instead of landing
// elsewhere.
#include <gtest/gtest.h>

#include <chrono>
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
#include "support/TestWindow.hpp"
#include "support/VirtualDesktop.hpp"

// Last: Xlib's macros (None, Bool, …) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace qmz {
namespace {

using namespace std::chrono_literals;
using testing::ReceivedEvent;
using testing::TestWindow;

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
        [this] { return bounds_->pointer(); });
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

}  // namespace
}  // namespace qmz
