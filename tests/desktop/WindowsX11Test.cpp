// Window bounds and raising on a private desktop with a window manager.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <numeric>
#include <thread>

#include "desktop/WindowManagerTurn.hpp"
#include "desktop/X11EventPoster.hpp"
#include "desktop/X11Windows.hpp"
#include "desktop/XConnection.hpp"
#include "support/TestWindow.hpp"
#include "support/VirtualDesktop.hpp"
#include "support/WindowStates.hpp"

// Last: Xlib's macros (None, Bool, …) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace qmz {
namespace {

using namespace std::chrono_literals;
using testing::TestWindow;
using testing::addState;
using testing::hasState;
using Level = X11WindowManager::LogLevel;

unsigned long activeWindow() {
  XConnection connection;
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  XGetWindowProperty(connection.display(), connection.rootWindow(), connection.atom("_NET_ACTIVE_WINDOW"), 0, 1, False,
                     XA_WINDOW, &type, &format, &items, &after, &data);
  unsigned long window = items == 1 ? reinterpret_cast<unsigned long*>(data)[0] : 0;
  if (data) XFree(data);
  return window;
}

/// The topmost window of the window manager's stacking order, read once.
unsigned long topOfStack() {
  XConnection connection;
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  XGetWindowProperty(connection.display(), connection.rootWindow(), connection.atom("_NET_CLIENT_LIST_STACKING"), 0,
                     4096, False, XA_WINDOW, &type, &format, &items, &after, &data);
  unsigned long window = items > 0 ? reinterpret_cast<unsigned long*>(data)[items - 1] : 0;
  if (data) XFree(data);
  return window;
}

/// Waits until the window manager names `window` the active one: it does so
/// once it has handled the focus change, which on a loaded machine can take
/// seconds.
bool waitForActive(std::uint32_t window) {
  for (const auto deadline = std::chrono::steady_clock::now() + 30s; activeWindow() != window;) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

/// A child process that only waits, to own a window "of another application".
struct OtherProcess {
  OtherProcess() : pid(::fork()) {
    if (pid == 0) {
      ::pause();
      ::_exit(0);
    }
  }
  ~OtherProcess() { stop(); }
  void stop() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  pid_t pid;
};

struct Logged {
  std::vector<std::pair<Level, std::string>> lines;
  X11WindowManager::Options options(std::vector<std::chrono::milliseconds>* sleeps = nullptr) {
    X11WindowManager::Options o;
    o.log = [this](Level level, const std::string& line) { lines.emplace_back(level, line); };
    o.sleep = [sleeps](std::chrono::milliseconds d) {
      if (sleeps) sleeps->push_back(d);
      std::this_thread::sleep_for(d);
    };
    return o;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& line : lines) out.push_back(line.second);
    return out;
  }
};

TEST(X11WindowBounds, TheClientAreaOfManagedWindowsOnly) {
  QMZ_REQUIRE_DESKTOP();
  TestWindow window({.x = 300, .y = 200, .width = 320, .height = 240});
  auto client = window.rootGeometry();
  X11WindowBoundsLookup lookup;
  // Without the title bar openbox draws: window grabs show the client area,
  // and the stream and the pointer clamp must describe the same pixels.
  EXPECT_EQ(lookup.bounds(window.id()), client);
  EXPECT_EQ(lookup.bounds(0x7ffffff0u), std::nullopt);
  EXPECT_EQ(lookup.bounds(0), std::nullopt);

  // The window manager's frame around the client is a real, viewable window,
  // but not one the window manager lists as shareable.
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  Window frame = window.id();
  for (;;) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    ASSERT_TRUE(XQueryTree(display, frame, &root, &parent, &children, &count));
    if (children) XFree(children);
    if (parent == root) break;
    frame = parent;
  }
  XCloseDisplay(display);
  ASSERT_NE(frame, window.id()) << "openbox did not reparent the window";
  EXPECT_EQ(lookup.bounds(static_cast<std::uint32_t>(frame)), std::nullopt);
}

TEST(X11WindowBounds, MeasuredFromThePrimaryMonitor) {
  QMZ_REQUIRE_DESKTOP({.monitors = {"LEFT:960x1080+0+0", "*RIGHT:960x1080+960+0"}, .windowManager = false});
  TestWindow window({.x = 1000, .y = 100, .width = 200, .height = 100});
  auto bounds = X11WindowBoundsLookup().bounds(window.id());
  ASSERT_TRUE(bounds.has_value());
  EXPECT_EQ(*bounds, (DesktopRect{40, 100, 200, 100}));
  auto scaled = X11WindowBoundsLookup({.scale = 2.0}).bounds(window.id());
  EXPECT_EQ(*scaled, (DesktopRect{20, 50, 100, 50}));
}

TEST(X11WindowManager, RaisingACoveredWindowOfAnotherApplicationActivatesIt) {
  QMZ_REQUIRE_DESKTOP();
  OtherProcess other;
  TestWindow covered({.x = 100, .y = 100, .width = 400, .height = 300, .pid = other.pid});
  TestWindow cover({.x = 150, .y = 150, .width = 400, .height = 300});
  ASSERT_TRUE(cover.focus());
  ASSERT_TRUE(waitForActive(cover.id()));

  Logged logged;
  std::vector<std::chrono::milliseconds> sleeps;
  X11WindowManager manager(logged.options(&sleeps));
  EXPECT_EQ(manager.findWindow(covered.id()), (X11WindowManager::Owner{other.pid, covered.id()}));
  EXPECT_TRUE(manager.raiseWindow(covered.id()));
  EXPECT_TRUE(waitForActive(covered.id()));
  const auto id = std::to_string(covered.id());
  const auto pid = std::to_string(other.pid);
  EXPECT_EQ(logged.texts(), (std::vector<std::string>{
                                "[pre] windowID=" + id + " kAXMainAttribute=0 kAXRaiseAction=0",
                                "activate() pid=" + pid + " windowID=" + id + " result=true",
                                "[post] windowID=" + id + " kAXRaiseAction=0 kAXMainAttribute=0 kAXFocusedAttribute=0",
                            }));
  // The raise waits for the restack, in short looks, never past 150 ms.
  EXPECT_LE(std::accumulate(sleeps.begin(), sleeps.end(), 0ms), 150ms);
  EXPECT_EQ(topOfStack(), covered.id());
}

TEST(X11WindowManager, AnActiveApplicationIsNotActivatedAgain) {
  QMZ_REQUIRE_DESKTOP();
  TestWindow covered({.x = 100, .y = 100});
  TestWindow cover({.x = 150, .y = 150});
  ASSERT_TRUE(cover.focus());
  ASSERT_TRUE(waitForActive(cover.id()));
  Logged logged;
  std::vector<std::chrono::milliseconds> sleeps;
  X11WindowManager manager(logged.options(&sleeps));
  EXPECT_TRUE(manager.raiseWindow(covered.id()));
  EXPECT_TRUE(waitForActive(covered.id()));
  ASSERT_EQ(logged.lines.size(), 3u);
  EXPECT_EQ(logged.lines[1].second, "activate() スキップ (既にアクティブ) pid=" + std::to_string(::getpid()) +
                                         " windowID=" + std::to_string(covered.id()));
  EXPECT_LE(std::accumulate(sleeps.begin(), sleeps.end(), 0ms), 150ms);
}

TEST(X11WindowManager, AWindowOfTheActiveApplicationIsOnTopWhenTheRaiseReturns) {
  // Two windows of one application overlap; raising either one must leave
  // it on top by the time the raise returns, although the application is
  // active throughout and nothing is activated.
  QMZ_REQUIRE_DESKTOP();
  TestWindow first({.x = 100, .y = 100});
  TestWindow second({.x = 150, .y = 150});
  ASSERT_TRUE(second.focus());
  ASSERT_TRUE(waitForActive(second.id()));
  Logged logged;
  X11WindowManager manager(logged.options());
  for (int round = 0; round < 8; ++round) {
    const std::uint32_t target = round % 2 == 0 ? first.id() : second.id();
    manager.raiseWindow(target);
    EXPECT_EQ(topOfStack(), target) << "round " << round;
  }

  // A busy window manager: it restacks 60 ms after the request.
  const auto wmPid = testing::VirtualDesktop::windowManagerPid();
  ASSERT_TRUE(wmPid);
  ::kill(*wmPid, SIGSTOP);
  std::thread resume([pid = *wmPid] {
    std::this_thread::sleep_for(60ms);
    ::kill(pid, SIGCONT);
  });
  manager.raiseWindow(first.id());
  const unsigned long top = topOfStack();
  resume.join();
  EXPECT_EQ(top, first.id());
}

// A window manager that handles requests late (one re-reading the keyboard
// map for each change a text's spare keys make falls seconds behind): an
// activation it still holds would take the focus from a window raised after
// it, in the middle of the input sent there.
TEST(X11WindowManager, ARaiseIsOverOnlyOnceTheWindowManagerHandledIt) {
  QMZ_REQUIRE_DESKTOP();
  OtherProcess ownerA, ownerB;  // two applications: each raise activates
  TestWindow a({.x = 100, .y = 100, .pid = ownerA.pid});
  TestWindow b({.x = 600, .y = 150, .pid = ownerB.pid});
  ASSERT_TRUE(a.focus());
  ASSERT_TRUE(waitForActive(a.id()));
  const auto wmPid = testing::VirtualDesktop::windowManagerPid();
  ASSERT_TRUE(wmPid);
  Logged logged;
  X11WindowManager manager(logged.options());
  ::kill(*wmPid, SIGSTOP);
  std::thread resume([pid = *wmPid] {
    std::this_thread::sleep_for(1s);
    ::kill(pid, SIGCONT);
  });
  // To B and back to A, as a phone switching its capture target.
  const bool raisedB = manager.raiseWindow(b.id());
  const bool raisedA = manager.raiseWindow(a.id());
  resume.join();
  EXPECT_TRUE(raisedB);
  EXPECT_TRUE(raisedA);
  // Whatever the manager still held has been handled by now.
  ASSERT_EQ(awaitWindowManagerTurn({}, 30s), ManagerTurn::taken);
  XConnection connection;
  Window focus = None;
  int revert = 0;
  XGetInputFocus(connection.display(), &focus, &revert);
  EXPECT_EQ(focus, a.id());
  EXPECT_EQ(activeWindow(), a.id());
}

TEST(X11WindowManager, AWindowThatIsNotThereIsLoggedAndNotShown) {
  QMZ_REQUIRE_DESKTOP();
  {
    Logged logged;
    X11WindowManager manager(logged.options());
    EXPECT_FALSE(manager.raiseWindow(0x7ffffff0u));
    ASSERT_EQ(logged.lines.size(), 1u);
    EXPECT_EQ(logged.lines[0], std::make_pair(Level::error, std::string("PID 取得失敗 windowID=") +
                                                                std::to_string(0x7ffffff0u)));
  }
}

// The process a window names only groups windows into applications: the
// window manager shows any window of its client list, and input reaches it.
TEST(X11WindowManager, AWindowIsRaisedWhateverProcessItNames) {
  QMZ_REQUIRE_DESKTOP();
  OtherProcess ended;
  const long endedPid = ended.pid;
  ended.stop();
  const struct {
    const char* name;
    TestWindow::Options options;
    std::string pid;  // as the log names it
  } cases[] = {
      {"none (xeyes, xmessage)", {.x = 100, .y = 100, .pid = -1}, "none"},
      {"a process of this machine that ended", {.x = 100, .y = 100, .pid = endedPid}, std::to_string(endedPid)},
      {"a process of another machine", {.x = 100, .y = 100, .pid = 1, .machine = "qmz-elsewhere"}, "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestWindow target(c.options);
    TestWindow cover({.x = 150, .y = 150});
    ASSERT_TRUE(cover.focus());
    ASSERT_TRUE(waitForActive(cover.id()));
    Logged logged;
    X11WindowManager manager(logged.options());
    EXPECT_TRUE(manager.raiseWindow(target.id()));
    EXPECT_TRUE(waitForActive(target.id()));
    EXPECT_EQ(topOfStack(), target.id());
    const auto id = std::to_string(target.id());
    EXPECT_EQ(logged.texts(), (std::vector<std::string>{
                                  "[pre] windowID=" + id + " kAXMainAttribute=0 kAXRaiseAction=0",
                                  "activate() pid=" + c.pid + " windowID=" + id + " result=true",
                                  "[post] windowID=" + id +
                                      " kAXRaiseAction=0 kAXMainAttribute=0 kAXFocusedAttribute=0",
                              }));
  }
}

// A shaded window keeps its client mapped, and may keep the focus, with
// only its title bar shown: input aimed into it lands behind it.
TEST(X11WindowManager, AShadedWindowIsUnrolledBeforeItCountsAsShown) {
  QMZ_REQUIRE_DESKTOP();
  for (bool focused : {true, false}) {
    SCOPED_TRACE(focused ? "shaded with the focus" : "shaded behind another window");
    TestWindow target({.x = 100, .y = 100});
    TestWindow other({.x = 600, .y = 150});
    ASSERT_TRUE((focused ? target : other).focus());
    ASSERT_TRUE(addState(target.id(), "_NET_WM_STATE_SHADED"));
    Logged logged;
    X11WindowManager manager(logged.options());
    EXPECT_TRUE(manager.raiseWindow(target.id()));
    EXPECT_FALSE(hasState(target.id(), "_NET_WM_STATE_SHADED"));
    const auto texts = logged.texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "unshade windowID=" + std::to_string(target.id()) + " result=true"),
              texts.end());
  }
}

}  // namespace
}  // namespace qmz

namespace qmz {
namespace {

// Points are measured from the primary monitor's corner: with the primary
// monitor on the right, a window on the left monitor has negative x.
TEST(X11Pointer, PostsInTheDisplaySpaceOfThePrimaryMonitor) {
  QMZ_REQUIRE_DESKTOP({.monitors = {"LEFT:960x1080+0+0", "*RIGHT:960x1080+960+0"}, .windowManager = false});
  TestWindow window({.x = 100, .y = 100, .width = 200, .height = 100});
  auto bounds = X11WindowBoundsLookup().bounds(window.id());
  ASSERT_TRUE(bounds.has_value());
  EXPECT_EQ(bounds->x, -860);
  X11EventPoster poster;
  std::vector<PointerEvent> click{PointerEvent::moveTo({bounds->x + 15, bounds->y + 25}), PointerEvent::press(1),
                                  PointerEvent::release(1)};
  poster.postPointer(click);
  ASSERT_TRUE(window.waitForCount(testing::ReceivedEvent::Kind::buttonRelease, 1));
  for (const auto& event : window.events()) {
    if (event.kind == testing::ReceivedEvent::Kind::buttonPress) {
      EXPECT_EQ(event.x, 15);
      EXPECT_EQ(event.y, 25);
    }
  }
}

}  // namespace
}  // namespace qmz
