// What the X11 poster holds down when the program stops: a button pressed
// for a drag and a shortcut's keys held while their client reads the key go
// up at `endInput()`, also when the X server is stopped at that moment (it
// reads the releases once it goes on), a key whose repeat was turned off for
// the hold repeats again, `endInput()` returns at once whatever else the
// process is doing with the stopped server, and nothing is posted after.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/ManualScheduler.hpp"
#include "desktop/X11EventPoster.hpp"
#include "desktop/XConnection.hpp"
#include "support/TypingClients.hpp"
#include "support/VirtualDesktop.hpp"

// Last: Xlib's macros (None, Bool, …) would break the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace qmz {
namespace {

using namespace std::chrono_literals;
using testing::EntryApp;
using testing::kGtkEntry;

/// Whether the button (the left one unless said) is down.
bool buttonDown(Display* display, unsigned buttonMask = Button1Mask) {
  Window root = 0, child = 0;
  int rootX = 0, rootY = 0, windowX = 0, windowY = 0;
  unsigned mask = 0;
  XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rootX, &rootY, &windowX, &windowY, &mask);
  return (mask & buttonMask) != 0;
}

bool keyDown(Display* display, KeyCode keycode) {
  char keys[32] = {};
  XQueryKeymap(display, keys);
  return ((keys[keycode / 8] >> (keycode % 8)) & 1) != 0;
}

bool keyRepeats(Display* display, KeyCode keycode) {
  XKeyboardState state{};
  XGetKeyboardControl(display, &state);
  return ((state.auto_repeats[keycode / 8] >> (keycode % 8)) & 1) != 0;
}

/// Waits until `holds`, at most `limit`.
bool awaitTrue(const std::function<bool()>& holds, std::chrono::seconds limit = 30s) {
  for (const auto deadline = std::chrono::steady_clock::now() + limit; !holds();) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

/// The private desktop's X server stopped (SIGSTOP) until `resume()` or the
/// object's end.
class StoppedServer {
 public:
  StoppedServer() {
    if (auto pid = testing::VirtualDesktop::serverPid(); pid && ::kill(*pid, SIGSTOP) == 0) pid_ = *pid;
  }
  ~StoppedServer() { resume(); }
  StoppedServer(const StoppedServer&) = delete;
  StoppedServer& operator=(const StoppedServer&) = delete;
  bool stopped() const { return pid_ > 0; }
  void resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
};

/// `endInput()` with the server stopped, on a thread of its own: whether it
/// returned within `limit`. The server goes on either way before this
/// returns, so a stop that waits for it ends the test instead of hanging it.
bool endsWhileStopped(X11EventPoster& poster, StoppedServer& server, std::chrono::seconds limit = 5s) {
  std::promise<void> done;
  std::future<void> ended = done.get_future();
  std::jthread ending([&] {
    poster.endInput();
    done.set_value();
  });
  const bool inTime = ended.wait_for(limit) == std::future_status::ready;
  server.resume();
  return inTime;
}

/// A thread of this process opening an X connection to the stopped server:
/// it waits in the open until the server goes on.
class OpeningConnection {
 public:
  OpeningConnection() {
    thread_ = std::jthread([this] {
      thread_id_ = static_cast<pid_t>(::syscall(SYS_gettid));
      try {
        XConnection connection;
      } catch (const std::exception&) {
      }
    });
  }
  /// Whether the thread is asleep waiting on the server (in the open).
  bool waiting() const {
    const pid_t tid = thread_id_.load();
    if (tid == 0) return false;
    std::ifstream syscall("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    syscall >> number;
    return number == SYS_poll || number == SYS_ppoll || number == SYS_recvmsg || number == SYS_read;
  }

 private:
  std::atomic<pid_t> thread_id_{0};
  std::jthread thread_;
};

class HeldInputOnDesktop : public ::testing::Test {
 protected:
  void SetUp() override { QMZ_REQUIRE_DESKTOP(); }

  ManualClock clock_;
  ManualScheduler scheduler_{clock_};
};

// The phone's button is down (a drag) when the program stops, the X server
// serving or stopped: it goes up, and a later press is refused.
TEST_F(HeldInputOnDesktop, AButtonHeldDownGoesUpAtTheEndOfInputAndNothingIsPostedAfter) {
  for (const bool serverStopped : {false, true}) {
    SCOPED_TRACE(serverStopped ? "the X server stopped" : "the X server serving");
    X11EventPoster poster(X11EventPoster::Options{.scheduler = &scheduler_, .clock = &clock_});
    const PointerEvent down[] = {PointerEvent::moveTo({200, 200}), PointerEvent::press(PointerButton::left)};
    poster.postPointer(down);
    XConnection observer;
    ASSERT_TRUE(awaitTrue([&] { return buttonDown(observer.display()); })) << "the button never went down";

    std::optional<StoppedServer> server;
    if (serverStopped) {
      server.emplace();
      ASSERT_TRUE(server->stopped()) << "the X server could not be stopped";
      EXPECT_TRUE(endsWhileStopped(poster, *server)) << "the end of input waited for the stopped server";
    } else {
      poster.endInput();
    }
    server.reset();
    EXPECT_TRUE(awaitTrue([&] { return !buttonDown(observer.display()); })) << "the button is still down";
    const PointerEvent again[] = {PointerEvent::press(PointerButton::left), PointerEvent::release(PointerButton::left)};
    EXPECT_THROW(poster.postPointer(again), EventPostError);
    EXPECT_THROW(poster.typeGraphemes({"a"}, 0us, {}), EventPostError);
  }
}

// A shortcut's keys stay down while its stopped client has not read the
// key, with the key's repeat off; the X server stops too, and the program
// stops. Another thread of the process may be opening a connection to the
// stopped server just then (the ping connection, the clipboard owner): the
// end of input still returns at once. Once the server goes on, Control and
// the key are up and the key repeats again, while the client still sleeps
// (the program would be gone by then).
TEST_F(HeldInputOnDesktop, AShortcutsKeysHeldForAStoppedClientGoUpAndRepeatAgainWhenTheXServerStopsToo) {
  if (kGtkEntry == nullptr) GTEST_SKIP() << "the GTK 3 test entry was not built (libgtk-3-dev missing)";
  for (const bool openingMeanwhile : {false, true}) {
    SCOPED_TRACE(openingMeanwhile ? "a connection opening meanwhile" : "nothing else waiting on the server");
    // The client is waited for longer than the scene lasts, however loaded
    // the machine.
    X11EventPoster poster(
        X11EventPoster::Options{.shortcutReadWait = 30s, .scheduler = &scheduler_, .clock = &clock_});
    XConnection observer;
    const KeyCode control = XKeysymToKeycode(observer.display(), XK_Control_L);
    const KeyCode key = XKeysymToKeycode(observer.display(), XK_s);
    ASSERT_NE(control, 0);
    ASSERT_NE(key, 0);
    ASSERT_TRUE(keyRepeats(observer.display(), key)) << "the desktop does not repeat the key to begin with";

    EntryApp app(kGtkEntry);
    ASSERT_TRUE(app.started());
    ASSERT_TRUE(app.awaitLine([](const std::string& line) { return line == "focused"; }, 60s));
    // The ping connection is open before the client stops, so the
    // shortcut opens no connection of its own while the server is stopped.
    ASSERT_EQ(poster.awaitFocusedClientRead(10s), EventPoster::ClientRead::read);
    ASSERT_EQ(::kill(app.pid(), SIGSTOP), 0);
    const testing::GoesOnAtScopeEnd resume{app.pid()};
    std::atomic<bool> posted = false;
    std::jthread pressing([&] {
      const std::uint32_t modifiers[] = {XK_Control_L};
      try {
        poster.postKeystroke(modifiers, XK_s, 2ms);
      } catch (const std::exception&) {
      }
      posted = true;
    });
    ASSERT_TRUE(awaitTrue([&] { return keyDown(observer.display(), control) && keyDown(observer.display(), key); }))
        << "the shortcut was never pressed";
    ASSERT_FALSE(keyRepeats(observer.display(), key)) << "the held key repeats";
    ASSERT_FALSE(posted) << "the shortcut did not wait for its stopped client";

    {
      StoppedServer server;
      ASSERT_TRUE(server.stopped()) << "the X server could not be stopped";
      std::optional<OpeningConnection> opening;
      if (openingMeanwhile) {
        opening.emplace();
        ASSERT_TRUE(awaitTrue([&] { return opening->waiting(); }, 10s)) << "the connection never began to open";
      }
      EXPECT_TRUE(endsWhileStopped(poster, server)) << "the end of input waited for the stopped server";
    }
    EXPECT_TRUE(awaitTrue([&] { return !keyDown(observer.display(), control) && !keyDown(observer.display(), key); }))
        << "Control or the key is still down";
    EXPECT_TRUE(keyRepeats(observer.display(), key)) << "the key no longer repeats";
    EXPECT_FALSE(posted) << "the shortcut let go by itself: the scene shows nothing";
    ::kill(app.pid(), SIGCONT);
    pressing.join();
  }
}

// The right button is held (a drag), and the left one is pressed while the
// X server is stopped by a thread whose connection has just sent the
// server much (which the server then serves after others); the program
// stops before the server goes on. No release reaches the server before
// the press it lets go of: both buttons are up once it has read all.
TEST_F(HeldInputOnDesktop, AButtonPressedWhileTheXServerIsStoppedIsUpOnceItGoesOn) {
  X11EventPoster poster(X11EventPoster::Options{.scheduler = &scheduler_, .clock = &clock_});
  XConnection observer;
  std::promise<void> busy;
  std::promise<void> stopped;
  std::atomic<bool> posted = false;
  std::jthread pressing([&, stoppedNow = stopped.get_future()] {
    const PointerEvent right[] = {PointerEvent::moveTo({300, 300}), PointerEvent::press(PointerButton::right)};
    poster.postPointer(right);
    std::vector<PointerEvent> moves;
    for (int i = 0; i < 30000; ++i) moves.push_back(PointerEvent::moveTo({100.0 + i % 400, 100.0 + i % 300}));
    poster.postPointer(moves);
    XConnection::forThisThread().sync();
    // The poster reads the desktop's size at most once a second: read now,
    // the press below only writes.
    poster.postPointer(std::span(moves).first(1));
    busy.set_value();
    stoppedNow.wait();
    const PointerEvent left[] = {PointerEvent::press(PointerButton::left)};
    try {
      poster.postPointer(left);
    } catch (const EventPostError&) {
    }
    posted = true;
  });
  busy.get_future().wait();
  ASSERT_TRUE(buttonDown(observer.display(), Button3Mask)) << "the right button never went down";
  ASSERT_FALSE(buttonDown(observer.display()));
  {
    StoppedServer server;
    ASSERT_TRUE(server.stopped()) << "the X server could not be stopped";
    stopped.set_value();
    // The press is written, or waits to be, while the server sleeps.
    awaitTrue([&] { return posted.load(); }, 1s);
    EXPECT_TRUE(endsWhileStopped(poster, server)) << "the end of input waited for the stopped server";
  }
  // The thread's own connection closes as it ends, once the server has
  // read what it wrote.
  pressing.join();
  EXPECT_TRUE(awaitTrue([&] { return !buttonDown(observer.display(), Button1Mask | Button3Mask); }, 5s))
      << "a button is still down";
}

}  // namespace
}  // namespace qmz
