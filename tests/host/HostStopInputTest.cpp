// What the real quillmere-host program leaves on the desktop when it stops:
// no button or key it pressed stays down after it has gone, also when the X
// server was stopped meanwhile, no key it held is left without its repeat,
// and nothing a phone sends once the stop has begun is carried out, in both
// program modes.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "HostProgramRig.hpp"
#include "desktop/X11EventPoster.hpp"
#include "protocol/Json.hpp"
#include "support/TestWindow.hpp"
#include "support/TypingClients.hpp"
#include "support/VirtualDesktop.hpp"

// Last: it brings in Xlib, whose macros (None, Bool, …) would break the
// headers above.
#include "HostStopRig.hpp"
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace qmz {
namespace {

using namespace testing;
using namespace std::chrono_literals;

/// The pointer buttons down on the private desktop's X server (its
/// Button1Mask… bits).
unsigned buttonsDown() {
  XConnection connection(VirtualDesktop::displayName());
  Window root = 0, child = 0;
  int rootX = 0, rootY = 0, windowX = 0, windowY = 0;
  unsigned mask = 0;
  XQueryPointer(connection.display(), connection.rootWindow(), &root, &child, &rootX, &rootY, &windowX, &windowY,
                &mask);
  return mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask);
}

/// Lets go of the buttons on the private desktop.
void releaseButtons() {
  X11EventPoster poster(X11EventPoster::Options{.displayName = VirtualDesktop::displayName()});
  for (unsigned button = 1; button <= 5; ++button) {
    const PointerEvent release[] = {PointerEvent::release(button)};
    poster.postPointer(release);
  }
  XConnection(VirtualDesktop::displayName()).sync();
}

std::string command(const std::string& kind, const Json& args) { return Json{{"kind", kind}, {"args", args}}.dump(); }

// The phone pressed the button (a drag under way, or its `pointer_up` never
// came) when the program is told to stop: the button goes up with the
// program instead of staying down for the user's pointer. By SIGTERM and a
// closed terminal's SIGHUP, in both modes.
TEST(HostStopInputTest, AButtonThePhoneHoldsDownGoesUpWithTheProgram) {
  if (auto why = enterPrivateLan(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    bool headless;
    int signal;
  };
  for (const Case& c : {Case{true, SIGTERM}, Case{false, SIGTERM}, Case{true, SIGHUP}, Case{false, SIGHUP}}) {
    SCOPED_TRACE(std::string(c.headless ? "headless" : "with the tray") +
                 (c.signal == SIGTERM ? ", SIGTERM" : ", SIGHUP"));
    QMZ_REQUIRE_DESKTOP();
    // A button a failed case left down goes up, so each case starts clean.
    releaseButtons();
    ASSERT_EQ(buttonsDown(), 0u) << "a button was down before the case";
    HostTypingIntoAWindow run;
    ASSERT_NO_FATAL_FAILURE(run.start(c.headless));
    const WireResponse pressed =
        run.phone.https->request("POST", "/v1/session/commands", run.phone.headers,
                                 command("pointer_down", {{"x", "300"}, {"y", "250"}, {"button", "left"}}));
    ASSERT_EQ(pressed.status, 200) << pressed.body;
    ASSERT_TRUE(awaitCondition([] { return (buttonsDown() & Button1Mask) != 0; }, 30s))
        << "the button never went down\n" << run.host->output() << run.host->errors();

    run.host->signal(c.signal);
    EXPECT_EQ(run.host->awaitExit(60s), 0) << run.host->output() << run.host->errors();
    EXPECT_EQ(buttonsDown(), 0u) << "a button is still down after the program's exit";
  }
}

/// Whether `keycode` is down, and whether the server repeats it, on the
/// private desktop.
struct KeyState {
  bool down = false;
  bool repeats = false;

  static KeyState of(KeySym keysym) {
    XConnection connection(VirtualDesktop::displayName());
    Display* display = connection.display();
    const KeyCode keycode = XKeysymToKeycode(display, keysym);
    char keys[32] = {};
    XQueryKeymap(display, keys);
    XKeyboardState keyboard{};
    XGetKeyboardControl(display, &keyboard);
    return {((keys[keycode / 8] >> (keycode % 8)) & 1) != 0,
            ((keyboard.auto_repeats[keycode / 8] >> (keycode % 8)) & 1) != 0};
  }
};

/// Lets go of `keysyms`' keys on the private desktop and has them repeat.
void restoreKeys(std::initializer_list<KeySym> keysyms) {
  XConnection connection(VirtualDesktop::displayName());
  Display* display = connection.display();
  for (KeySym keysym : keysyms) {
    const KeyCode keycode = XKeysymToKeycode(display, keysym);
    XTestFakeKeyEvent(display, keycode, False, CurrentTime);
    XKeyboardControl control{};
    control.key = keycode;
    control.auto_repeat_mode = AutoRepeatModeOn;
    XChangeKeyboardControl(display, KBKey | KBAutoRepeatMode, &control);
  }
  XSync(display, False);
}

// A shortcut's keys are held while its stopped client has not read the key
// (with the key's repeat off) when the program is told to stop, and the X
// server stops too: before the signal or just after it. The program ends in
// bounded time all the same, and once the server goes on Control and the key
// are up and the key repeats again. In both modes.
TEST(HostStopInputTest, AShortcutsKeysHeldForAStoppedClientGoUpWithTheProgramWhenTheXServerStopsToo) {
  if (auto why = enterPrivateLan(); !why.empty()) GTEST_SKIP() << why;
  if (kGtkEntry == nullptr) GTEST_SKIP() << "the GTK 3 test entry was not built (libgtk-3-dev missing)";
  struct Case {
    bool headless;
    bool beforeTheSignal;
  };
  for (const Case& c : {Case{true, true}, Case{false, true}, Case{true, false}, Case{false, false}}) {
    SCOPED_TRACE(std::string(c.headless ? "headless" : "with the tray") +
                 (c.beforeTheSignal ? ", X stopped before the signal" : ", X stopped after the signal"));
    QMZ_REQUIRE_DESKTOP();
    // Keys a failed case left down, or not repeating, are put back, so each
    // case starts clean.
    restoreKeys({XK_Control_L, XK_s});
    HostTypingIntoAWindow run;
    ASSERT_NO_FATAL_FAILURE(run.start(c.headless));
    EntryApp entry(kGtkEntry);
    ASSERT_TRUE(entry.started());
    ASSERT_TRUE(entry.awaitLine([](const std::string& line) { return line == "focused"; }, 60s));
    ASSERT_EQ(::kill(entry.pid(), SIGSTOP), 0);
    const testing::GoesOnAtScopeEnd resume{entry.pid()};
    const WireResponse sent = run.phone.https->request("POST", "/v1/session/commands", run.phone.headers,
                                                       command("shortcut", {{"combo", "ctrl+s"}}));
    ASSERT_EQ(sent.status, 200) << sent.body;
    ASSERT_TRUE(awaitCondition([] { return KeyState::of(XK_Control_L).down && KeyState::of(XK_s).down; }, 30s))
        << "the shortcut was never pressed\n" << run.host->output() << run.host->errors();

    // Stopped at once, whatever the server's queue holds: the moment is the
    // point of the case.
    struct XServerStop {
      pid_t pid = 0;
      void now() {
        if (auto server = VirtualDesktop::serverPid(); server && ::kill(*server, SIGSTOP) == 0) pid = *server;
      }
      ~XServerStop() {
        if (pid > 0) ::kill(pid, SIGCONT);
      }
    };
    int status = -1;
    {
      XServerStop server;
      if (c.beforeTheSignal) server.now();
      run.host->signal(SIGTERM);
      if (!c.beforeTheSignal) server.now();
      ASSERT_GT(server.pid, 0) << "the X server could not be stopped";
      status = run.host->awaitExit(30s);
    }
    if (status == -1) status = run.host->awaitExit(60s);
    EXPECT_EQ(status, 0) << run.host->output() << run.host->errors();
    EXPECT_NE(run.host->output().find("[Host] stopped\n"), std::string::npos) << run.host->output()
                                                                               << run.host->errors();
    EXPECT_TRUE(awaitCondition([] { return !KeyState::of(XK_Control_L).down && !KeyState::of(XK_s).down; }, 10s))
        << "Control or the key is still down after the program's exit";
    EXPECT_TRUE(KeyState::of(XK_s).repeats) << "the key no longer repeats after the program's exit";
  }
}

/// The command's recorded status, asked of the assistant server on `http`
/// (kept alive: a stopping server takes no new connection).
std::string statusOf(WireClient& http, const std::string& localToken, const std::string& commandID) {
  WireResponse found = http.request("GET", "/v1/qmz/commands/" + commandID, {{"x-qmz-local-token", localToken}});
  if (found.status != 200) return "HTTP " + std::to_string(found.status);
  return bodyOf(found).at("status");
}

// Once the stop signal came (the text being typed ended at it), a text the
// phone sends while the servers still answer (here they wait their grace
// for an event socket that never reads) ends at once with a final result,
// and is never typed, not even after the program has gone.
TEST(HostStopInputTest, ATextSentDuringTheStopIsRefusedAndNeverTyped) {
  if (auto why = enterPrivateLan(); !why.empty()) GTEST_SKIP() << why;
  // A request written as the servers close fails instead of ending the test.
  ::signal(SIGPIPE, SIG_IGN);
  for (const bool headless : {true, false}) {
    SCOPED_TRACE(headless ? "headless" : "with the tray");
    QMZ_REQUIRE_DESKTOP();
    HostTypingIntoAWindow run;
    ASSERT_NO_FATAL_FAILURE(run.start(headless));
    const std::string token = testing::readFile(run.data / "ai_token");
    const int socket = silentEventSocket(kAiPort, token);
    ASSERT_GE(socket, 0) << "no event socket";
    const WireResponse long_ = run.phone.https->request(
        "POST", "/v1/session/commands", run.phone.headers,
        command("text_submit", {{"text", std::string(2000, 'q')}, {"mode", "key"}}));
    ASSERT_EQ(long_.status, 200) << long_.body;
    const std::string longID = bodyOf(long_).at("id");
    ASSERT_TRUE(run.window->waitUntil([](const auto& events) { return typedTextOf(events).size() >= 40; }, 30s))
        << run.host->output() << run.host->errors();

    WireClient http(kAiPort);
    run.host->signal(SIGTERM);
    // The program has heard of the signal once the text under way ended.
    std::string status;
    ASSERT_TRUE(awaitCondition(
        [&] {
          status = statusOf(http, token, longID);
          return status != "queued" && status != "running";
        },
        60s))
        << status;
    const WireResponse late = run.phone.https->request(
        "POST", "/v1/session/commands", run.phone.headers, command("text_submit", {{"text", "zzz"}, {"mode", "key"}}));
    if (late.status == 200) {
      EXPECT_EQ(bodyOf(late).at("status"), "expired") << late.body;
    }
    EXPECT_EQ(run.host->awaitExit(60s), 0) << run.host->output() << run.host->errors();
    ::close(socket);
    // What X had on its way to the window has arrived by now.
    XConnection(VirtualDesktop::displayName()).sync();
    EXPECT_EQ(run.window->typedText().find('z'), std::string::npos) << "typed during or after the stop";
  }
}

}  // namespace
}  // namespace qmz
