// A phone whose stream never connects (a network that blocks UDP, say) on
// the real quillmere-host program: the peer closes itself after the connect
// time-out, and whatever the phone asks of the stream afterwards is answered
// as for a session without a stream, with the host alive and able to stream
// to the next offer.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

#include "HostProgramRig.hpp"
#include "streaming/WebRTCPeer.hpp"
#include "support/TempFolder.hpp"
#include "support/TestWindow.hpp"
#include "support/VirtualDesktop.hpp"
#include "desktop/XConnection.hpp"

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>

namespace qmz {
namespace {

using namespace testing;
using namespace std::chrono_literals;

std::string windowTarget(std::uint32_t id) {
  return Json{{"target", Json{{"type", "window"}, {"window_id", id}}}}.dump();
}
const std::string displayTarget = Json{{"target", Json{{"type", "display"}}}}.dump();

/// Where the pointer is, in root pixels.
std::pair<int, int> pointerPosition() {
  XConnection connection;
  Window root = 0, child = 0;
  int rootX = 0, rootY = 0, windowX = 0, windowY = 0;
  unsigned int mask = 0;
  XQueryPointer(connection.display(), connection.rootWindow(), &root, &child, &rootX, &rootY, &windowX, &windowY,
                &mask);
  return {rootX, rootY};
}

TEST(StreamTimeOutTest, APeerClosedByTheConnectTimeOutLeavesTheHostAnswering) {
  if (auto why = enterPrivateLan(); !why.empty()) GTEST_SKIP() << why;
  VirtualDesktop::stop();  // a desktop of this namespace (see StreamSessionEndTest)
  QMZ_REQUIRE_DESKTOP();
  TempFolder folder;
  const auto data = folder.path() / "data";
  TestWindow window(TestWindow::Options{.x = 200, .y = 150, .width = 484, .height = 316, .title = "Notes"});
  std::optional<HostProcess> host;
  ASSERT_NO_FATAL_FAILURE(startOnDesktop(host, folder.path(), data, true));

  // Paired, with a session, but no stream yet.
  WireClient http(kAiPort);
  WireResponse link = http.request("GET", "/v1/qmz/pair/url", {{"x-qmz-local-token", testing::readFile(data / "ai_token")}});
  ASSERT_EQ(link.status, 200) << link.body;
  const std::string rootBytes = testing::readFile(data / "tls" / "root-cert.der");
  const std::vector<std::uint8_t> root(rootBytes.begin(), rootBytes.end());
  WireClient https(kLanPort, &root);
  Phone phone;
  const std::string token = pair(https, phone, "phone-1", link.body.substr(link.body.find("code=") + 5, 6));
  const Json opened = openSession(https, phone, "phone-1", token);
  ASSERT_TRUE(opened.is_object());
  const Headers session{{"x-session-id", opened.at("session_id")}, {"Content-Type", "application/json"}};
  auto post = [&](const std::string& path, const std::string& body) {
    // A connection of its own: a host that died answers the next request
    // with nothing, not with the last one's leftovers.
    WireClient client(kLanPort, &root);
    return client.request("POST", path, session, body);
  };

  WireResponse offered = post("/v1/webrtc/offer", Json{{"sdp", offerThatNeverConnects()}, {"type", "offer"}}.dump());
  ASSERT_EQ(offered.status, 200) << offered.body;
  WireResponse switched = post("/v1/session/capture-target", windowTarget(window.id()));
  ASSERT_EQ(switched.status, 200) << switched.body;
  auto snapshotShowsAWindow = [&] {
    WireClient client(kLanPort, &root);
    WireResponse snapshot = client.request("GET", "/v1/session/snapshot.jpg?width=640", session);
    EXPECT_EQ(snapshot.status, 200) << snapshot.body;
    return snapshot.header("x-window-origin-x").has_value();
  };
  EXPECT_TRUE(snapshotShowsAWindow());

  // The connect time-out closes the peer.
  const auto deadline = std::chrono::steady_clock::now() + WebRTCPeer::connectTimeout + 60s;
  while (host->errors().find("[WebRTC] 接続タイムアウト (30.0秒)") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline && !host->exited()) {
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_NE(host->errors().find("[WebRTC] 接続タイムアウト (30.0秒) - 接続されないため close 実行\n"), std::string::npos)
      << host->errors();

  // The close runs on the peer's own thread right after that line: until
  // it has, a switch still succeeds. After it, every switch is refused.
  WireResponse again;
  while (std::chrono::steady_clock::now() < deadline) {
    again = post("/v1/session/capture-target", windowTarget(window.id()));
    if (again.status != 200) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(again.status, 500) << again.body << host->errors();
  for (const auto& target : {windowTarget(window.id()), displayTarget}) {
    WireResponse refused = post("/v1/session/capture-target", target);
    EXPECT_EQ(refused.status, 500) << refused.body;
  }
  WireResponse renegotiated = post("/v1/webrtc/renegotiate", Json{{"offer_sdp", offerThatNeverConnects()}}.dump());
  EXPECT_EQ(renegotiated.status, 409) << renegotiated.body;
  WireResponse candidate = post("/v1/webrtc/candidate",
                                Json{{"candidate", "candidate:1 1 udp 2122260223 127.0.0.1 40000 typ host"},
                                     {"sdp_mline_index", 0}}
                                    .dump());
  EXPECT_EQ(candidate.status, 200) << candidate.body;
  ASSERT_FALSE(host->exited()) << host->errors();

  // Snapshots and commands act on the whole display again: the closed
  // stream's window holds neither any more.
  EXPECT_FALSE(snapshotShowsAWindow()) << "the snapshot showed the closed stream's window";
  for (const auto& [x, y] : {std::pair{5, 5}, std::pair{7, 9}}) {
    WireResponse moved = post("/v1/session/commands", Json{{"kind", "pointer_move"},
                                                           {"args", {{"x", std::to_string(x)}, {"y", std::to_string(y)}}}}
                                                          .dump());
    ASSERT_EQ(moved.status, 200) << moved.body;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (pointerPosition() != std::pair{x, y} && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(pointerPosition(), (std::pair{x, y})) << "window at " << window.rootGeometry().x << ","
                                                    << window.rootGeometry().y;
  }

  // The host lives on: the session answers, and a new offer streams and
  // switches as usual.
  WireClient state(kLanPort, &root);
  EXPECT_EQ(state.request("GET", "/v1/session/state", session).status, 200);
  LoopbackDevice device;
  WireResponse answer = post("/v1/webrtc/offer", Json{{"sdp", device.createOffer()}, {"type", "offer"}}.dump());
  ASSERT_EQ(answer.status, 200) << answer.body;
  device.setAnswer(bodyOf(answer).at("sdp"));
  ASSERT_TRUE(device.waitConnected(20s));
  ASSERT_TRUE(device.waitFrames(3, 20s));
  WireResponse display = post("/v1/session/capture-target", displayTarget);
  EXPECT_EQ(display.status, 200) << display.body;

  stopOnSigterm(host);
  EXPECT_EQ(host->errors().find("Check failed"), std::string::npos) << host->errors();
}

}  // namespace
}  // namespace qmz
