// Shortcuts through the input injector with the X11 backends on a private
// desktop: Alt+Tab as the window manager reads it.
#include <gtest/gtest.h>

#include "base/ManualScheduler.hpp"
#include "commands/InputInjector.hpp"
#include "desktop/X11Clipboard.hpp"
#include "desktop/X11EventPoster.hpp"
#include "desktop/XConnection.hpp"
#include "protocol/ControlCommand.hpp"
#include "support/TestWindow.hpp"
#include "support/VirtualDesktop.hpp"

// Last: Xlib's macros (None, Bool, …) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <functional>
#include <thread>

namespace qmz {
namespace {

using namespace std::chrono_literals;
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

}  // namespace
}  // namespace qmz
