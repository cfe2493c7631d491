// The real quillmere-host program on a private desktop with four desktops,
// headless and with its tray, one window captured for a phone: a tap or a
// wheel step for a shaded window reaches it (and turns no desktop over), a
// press where another program's window kept above covers the target fails
// instead of landing there, and xmessage, which names no process, is listed
// and takes a tap on its button.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "HostProgramRig.hpp"
#include "desktop/DesktopSpace.hpp"
#include "desktop/XConnection.hpp"
#include "support/ChildProgram.hpp"
#include "support/TempFolder.hpp"
#include "support/TestWindow.hpp"
#include "support/VirtualDesktop.hpp"
#include "support/WindowStates.hpp"

// Last: Xlib's macros would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace qmz {
namespace {

using namespace testing;
using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& done, std::chrono::seconds timeout = 30s) {
  for (auto until = std::chrono::steady_clock::now() + timeout; !done();) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::optional<unsigned long> currentDesktop() {
  XConnection connection;
  auto values = connection.longProperty(connection.rootWindow(), "_NET_CURRENT_DESKTOP", XA_CARDINAL);
  if (values.empty()) return std::nullopt;
  return values[0];
}

std::size_t pressesIn(TestWindow& window) {
  const auto events = window.events();
  return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [](const ReceivedEvent& e) {
    return e.kind == ReceivedEvent::Kind::buttonPress;
  }));
}

/// The program, headless or with its tray, with a phone's stream offered.
class WindowTargetTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (auto why = enterPrivateLan(); !why.empty()) GTEST_SKIP() << why;
    VirtualDesktop::stop();  // a desktop of this namespace (see StreamSessionEndTest)
    QMZ_REQUIRE_DESKTOP();
    if (!currentDesktop()) GTEST_SKIP() << "the window manager keeps no desktops";
    ASSERT_NO_FATAL_FAILURE(startOnDesktop(host, folder.path(), data, GetParam()));
    localToken = testing::readFile(data / "ai_token");
    ASSERT_NO_FATAL_FAILURE(phone.open(data));
    // A stream that never connects still holds its capture target until
    // the connect time-out: long enough for each scene here, and free of
    // the loopback stream's own timing on a loaded machine.
    WireResponse offered = phone.https->request("POST", "/v1/webrtc/offer", phone.headers,
                                                Json{{"sdp", offerThatNeverConnects()}, {"type", "offer"}}.dump());
    ASSERT_EQ(offered.status, 200) << offered.body;
  }
  void TearDown() override {
    stopOnSigterm(host);
  }

  void capture(std::uint32_t window) {
    WireResponse switched = phone.https->request("POST", "/v1/session/capture-target", phone.headers,
                                                 Json{{"target", {{"type", "window"}, {"window_id", window}}}}.dump());
    ASSERT_EQ(switched.status, 200) << switched.body;
  }

  /// Sends one command as the phone does and waits for its end: "status[ code]".
  std::string run(const std::string& kind, const Json& args) {
    WireResponse queued = phone.https->request("POST", "/v1/session/commands", phone.headers,
                                               Json{{"kind", kind}, {"args", args}}.dump());
    EXPECT_EQ(queued.status, 200) << queued.body;
    if (queued.status != 200) return "HTTP " + std::to_string(queued.status);
    return commandStatusPast(localToken, bodyOf(queued).at("id"));
  }
  std::string click(double x, double y) {
    return run("pointer_click", Json{{"x", std::to_string(x)}, {"y", std::to_string(y)}, {"button", "left"}});
  }

  TempFolder folder;
  const std::filesystem::path data = folder.path() / "data";
  std::optional<HostProcess> host;
  std::string localToken;
  SessionPhone phone;
};

TEST_P(WindowTargetTest, AShadedWindowTakesTheTapAndTheWheelStepMeantForIt) {
  TestWindow window({.x = 300, .y = 200, .width = 400, .height = 300, .title = "qmz-shaded"});
  ASSERT_NO_FATAL_FAILURE(capture(window.id()));
  const DesktopRect area = window.rootGeometry();  // one monitor: root pixels are points
  ASSERT_TRUE(addState(window.id(), "_NET_WM_STATE_SHADED"));
  window.clear();
  EXPECT_EQ(click(area.x + area.width / 2, area.y + area.height / 2), "succeeded");
  EXPECT_TRUE(window.waitForCount(ReceivedEvent::Kind::buttonRelease, 1, 30s)) << "the tap reached nothing";

  ASSERT_TRUE(addState(window.id(), "_NET_WM_STATE_SHADED"));
  window.clear();
  EXPECT_EQ(run("scroll", Json{{"dy", "-3"}}), "succeeded");
  EXPECT_EQ(currentDesktop(), 0u) << "the wheel turned the desktops over";
  EXPECT_TRUE(window.waitForCount(ReceivedEvent::Kind::buttonRelease, 3, 30s));
}

TEST_P(WindowTargetTest, APressWhereAWindowKeptAboveCoversTheTargetFailsAndReachesNeither) {
  TestWindow target({.x = 300, .y = 200, .width = 400, .height = 300, .title = "qmz-target"});
  TestWindow above({.x = 500, .y = 300, .width = 400, .height = 300, .title = "qmz-kept-above"});
  ASSERT_TRUE(addState(above.id(), "_NET_WM_STATE_ABOVE"));
  ASSERT_NO_FATAL_FAILURE(capture(target.id()));
  const DesktopRect area = target.rootGeometry();
  const DesktopRect cover = above.rootGeometry();
  ASSERT_LT(cover.x + 10, area.x + area.width);
  ASSERT_LT(cover.y + 10, area.y + area.height);
  above.clear();
  target.clear();
  EXPECT_EQ(click(cover.x + 10, cover.y + 10), "failed execution_failed");
  EXPECT_EQ(click(area.x + 10, area.y + 10), "succeeded");
  EXPECT_TRUE(target.waitForCount(ReceivedEvent::Kind::buttonRelease, 1, 30s));
  // The pointer on the covered part: the wheel goes to a free one.
  const Json onCover{{"x", std::to_string(cover.x + 10)}, {"y", std::to_string(cover.y + 10)}};
  EXPECT_EQ(run("pointer_move", onCover), "succeeded");
  EXPECT_EQ(run("scroll", Json{{"dy", "2"}}), "succeeded");
  EXPECT_TRUE(target.waitForCount(ReceivedEvent::Kind::buttonRelease, 3, 30s));
  EXPECT_EQ(pressesIn(above), 0u);
}

TEST_P(WindowTargetTest, XmessageIsListedAndTakesATapOnItsButton) {
  // Large enough to be listed (120 × 80 points at least).
  ChildProgram xmessage({"xmessage", "-print", "-geometry", "300x120+200+200", "-title", "qmz-xmessage", "-buttons",
                         "okay", "window mode"});
  if (!xmessage.whyNot().empty()) GTEST_SKIP() << xmessage.whyNot() << " (apt-get install x11-utils)";
  std::optional<Json> listed;
  ASSERT_TRUE(eventually([&] {
    WireResponse windows = phone.https->request("GET", "/v1/session/windows", phone.headers);
    if (windows.status != 200) return false;
    for (const auto& w : bodyOf(windows)) {
      if (w.value("title", "") == "qmz-xmessage") listed = w;
    }
    return listed.has_value();
  })) << "xmessage is not listed";
  ASSERT_NO_FATAL_FAILURE(capture(listed->at("window_id").get<std::uint32_t>()));
  const auto button = lowestLeafIn(listed->at("window_id").get<std::uint32_t>());
  ASSERT_TRUE(button) << "no button found in xmessage's window";
  EXPECT_EQ(click(button->x, button->y), "succeeded");
  EXPECT_EQ(xmessage.readLine(30s), "okay");
  EXPECT_EQ(xmessage.awaitExit(30s), 101);  // the first button's status
}

INSTANTIATE_TEST_SUITE_P(Modes, WindowTargetTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "headless" : "tray";
                         });

}  // namespace
}  // namespace qmz
