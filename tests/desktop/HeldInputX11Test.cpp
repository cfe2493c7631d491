// What the X11 poster holds down when the program stops: a button pressed
// for a drag goes up at `endInput()`, also when the X server is stopped at
// that moment (it reads the release once it goes on), and nothing is posted
// after.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "base/ManualScheduler.hpp"
#include "desktop/X11EventPoster.hpp"
#include "desktop/XConnection.hpp"
#include "support/VirtualDesktop.hpp"

// Last: Xlib's macros (None, Bool, …) would break the headers above.
#include <X11/Xlib.h>

namespace qmz {
namespace {

using namespace std::chrono_literals;

bool buttonDown(Display* display) {
  Window root = 0, child = 0;
  int rootX = 0, rootY = 0, windowX = 0, windowY = 0;
  unsigned mask = 0;
  XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rootX, &rootY, &windowX, &windowY, &mask);
  return (mask & Button1Mask) != 0;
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
    }
    // Returns at once: it writes, and never waits for the server.
    poster.endInput();
    server.reset();
    EXPECT_TRUE(awaitTrue([&] { return !buttonDown(observer.display()); })) << "the button is still down";
    const PointerEvent again[] = {PointerEvent::press(PointerButton::left), PointerEvent::release(PointerButton::left)};
    EXPECT_THROW(poster.postPointer(again), EventPostError);
    EXPECT_THROW(poster.typeGraphemes({"a"}, 0us, {}), EventPostError);
  }
}

}  // namespace
}  // namespace qmz
