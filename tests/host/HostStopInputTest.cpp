// What the real quillmere-host program leaves on the desktop when it stops:
// no button or key it pressed stays down after it has gone, and nothing a
// phone sends once the stop has begun is carried out, in both program
// modes.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "HostProgramRig.hpp"
#include "desktop/X11EventPoster.hpp"
#include "protocol/Json.hpp"
#include "support/TestWindow.hpp"
#include "support/VirtualDesktop.hpp"

// Last: it brings in Xlib, whose macros (None, Bool, …) would break the
// headers above.
#include "HostStopRig.hpp"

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
    if (late.status == 200) EXPECT_EQ(bodyOf(late).at("status"), "expired") << late.body;
    EXPECT_EQ(run.host->awaitExit(60s), 0) << run.host->output() << run.host->errors();
    ::close(socket);
    // What X had on its way to the window has arrived by now.
    XConnection(VirtualDesktop::displayName()).sync();
    EXPECT_EQ(run.window->typedText().find('z'), std::string::npos) << "typed during or after the stop";
  }
}

}  // namespace
}  // namespace qmz
