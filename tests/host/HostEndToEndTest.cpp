// The real quillmere-host program on a private X desktop, inside a network
// namespace of its own (nothing can leave it): a phone pairs, opens a
// session, clicks into a test window, fetches a snapshot, negotiates the screen stream
// with an in-process WebRTC peer and hears events on both event sockets; the
// host stops cleanly on SIGTERM with its audit file written, and a second run
// on the same data folder knows the device, token and certificate again.
// When the X server goes away, the host stops in order in both modes.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "HostProgramRig.hpp"
#include "support/TempFolder.hpp"
#include "streaming/LoopbackDevice.hpp"
#include "support/TestWindow.hpp"
#include "support/VirtualDesktop.hpp"
#include "desktop/XConnection.hpp"

// Last: Xlib's macros would break the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace qmz {
namespace {

using namespace testing;
using namespace std::chrono_literals;

/// Reads frames until an event of `type` for `commandID` arrives.
bool awaitEvent(WireClient& socket, const std::string& type, const std::string& commandID) {
  for (int i = 0; i < 20; ++i) {
    WireFrame frame = socket.readFrame();
    if (frame.opcode != 1) return false;
    Json event = Json::parse(frame.payload);
    if (event.at("type") == type && event.value("command_id", "") == commandID) return true;
  }
  return false;
}

TEST(HostEndToEndTest, APhonePairsDrivesAndStreamsThenTheHostStopsAndComesBackKnowingIt) {
  if (auto why = enterPrivateLan(); !why.empty()) GTEST_SKIP() << why;
  QMZ_REQUIRE_DESKTOP();

  TempFolder folder;
  const auto data = folder.path() / "data";
  Phone phone;
  std::string token;
  std::string pin;
  std::string commandID;
  {
    HostProcess host(folder.path(), hostArguments(data), "first", desktopOnly());
    ASSERT_TRUE(host.awaitOutput("[Host] running", kStartTime)) << host.output() << host.errors();
    EXPECT_NE(host.output().find("[Pairing] routes=LAN 10.20.30.40:47910"), std::string::npos) << host.output();

    const std::string localToken = testing::readFile(data / "ai_token");
    WireClient http(kAiPort);
    WireResponse link = http.request("GET", "/v1/qmz/pair/url", {{"x-qmz-local-token", localToken}});
    ASSERT_EQ(link.status, 200);
    EXPECT_TRUE(link.body.starts_with("quillmere://pair?v=1&host=10.20.30.40&port=47910&code=")) << link.body;
    const std::string code = link.body.substr(link.body.find("code=") + 5, 6);

    const std::string rootBytes = testing::readFile(data / "tls" / "root-cert.der");
    const std::vector<std::uint8_t> root(rootBytes.begin(), rootBytes.end());
    WireClient https(kLanPort, &root);
    token = pair(https, phone, "phone-1", code);
    Json opened = openSession(https, phone, "phone-1", token);
    ASSERT_TRUE(opened.is_object());
    pin = opened.at("tls_pin_sha256");
    const std::string session = opened.at("session_id");
    const Headers sessionHeader{{"x-session-id", session}};

    WireClient deviceEvents(kLanPort, &root);
    ASSERT_TRUE(deviceEvents.upgrade("/v1/qmz/events", sessionHeader));
    EXPECT_EQ(deviceEvents.readFrame().opcode, 1);
    WireClient assistantEvents(kAiPort);
    ASSERT_TRUE(assistantEvents.upgrade("/v1/qmz/events", {{"x-qmz-local-token", localToken}}));
    EXPECT_EQ(assistantEvents.readFrame().opcode, 1);

    // A click lands in the test client's window, at the point the phone meant.
    TestWindow window({.x = 200, .y = 150, .width = 400, .height = 300});
    const DesktopRect where = window.rootGeometry();
    const int clickX = static_cast<int>(where.x) + 50;
    const int clickY = static_cast<int>(where.y) + 40;
    Headers commandHeaders = sessionHeader;
    commandHeaders.emplace_back("Content-Type", "application/json");
    WireResponse command = https.request(
        "POST", "/v1/session/commands", commandHeaders,
        Json{{"kind", "pointer_click"}, {"args", {{"x", std::to_string(clickX)}, {"y", std::to_string(clickY)}}}}.dump());
    ASSERT_EQ(command.status, 200) << command.body;
    commandID = bodyOf(command).at("id");
    EXPECT_TRUE(awaitEvent(deviceEvents, "command_result", commandID));
    EXPECT_TRUE(awaitEvent(assistantEvents, "command_result", commandID));
    // Usually there within a tenth of a second; the limit only has to outlast
    // a stall of the X server or the window manager on a loaded machine.
    ASSERT_TRUE(window.waitForCount(ReceivedEvent::Kind::buttonPress, 1, 60s)) << host.output();
    for (const auto& event : window.events()) {
      if (event.kind != ReceivedEvent::Kind::buttonPress) continue;
      EXPECT_EQ(event.button, 1u);
      EXPECT_EQ(event.x, 50);
      EXPECT_EQ(event.y, 40);
      break;
    }

    // Typed text arrives as sent with Caps Lock on.
    {
      XConnection keyboard;
      XkbLockModifiers(keyboard.display(), XkbUseCoreKbd, LockMask, LockMask);
      XSync(keyboard.display(), False);
    }
    window.clear();
    WireResponse typed = https.request("POST", "/v1/session/commands", commandHeaders,
                                       Json{{"kind", "text_submit"}, {"args", {{"text", "Hello Ω"}, {"mode", "key"}}}}.dump());
    ASSERT_EQ(typed.status, 200) << typed.body;
    EXPECT_TRUE(window.waitUntil([](const std::vector<ReceivedEvent>& events) {
      return testing::typedTextOf(events) == "Hello Ω";
    }, 10s)) << window.typedText();
    {
      XConnection keyboard;
      XkbLockModifiers(keyboard.display(), XkbUseCoreKbd, LockMask, 0);
      XSync(keyboard.display(), False);
    }

    WireResponse windows = https.request("GET", "/v1/session/windows", sessionHeader);
    EXPECT_EQ(windows.status, 200) << windows.body;
    EXPECT_EQ(windows.header("content-type"), std::optional<std::string>("application/json"));

    WireResponse snapshot = https.request("GET", "/v1/session/snapshot.jpg?width=640", sessionHeader);
    ASSERT_EQ(snapshot.status, 200) << snapshot.body;
    EXPECT_EQ(snapshot.header("content-type"), std::optional<std::string>("image/jpeg"));
    EXPECT_EQ(snapshot.header("x-width"), std::optional<std::string>("640"));
    ASSERT_GE(snapshot.body.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(snapshot.body[0]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(snapshot.body[1]), 0xD8);

    LoopbackDevice stream;
    Headers offerHeaders = commandHeaders;
    WireResponse answer = https.request("POST", "/v1/webrtc/offer", offerHeaders,
                                        Json{{"sdp", stream.createOffer()}, {"type", "offer"}}.dump());
    ASSERT_EQ(answer.status, 200) << answer.body;
    stream.setAnswer(bodyOf(answer).at("sdp"));
    EXPECT_TRUE(stream.waitConnected(20s));
    EXPECT_TRUE(stream.waitFrames(3, 20s));

    // Stopped while the stream runs: the stream, its capture thread and
    // every other thread end before the program does.
    host.signal(SIGTERM);
    EXPECT_EQ(host.awaitExit(), 0) << host.output() << host.errors();
    EXPECT_NE(host.output().find("[Host] stopped"), std::string::npos);
    EXPECT_EQ(host.errors().find("threads still running"), std::string::npos) << host.errors();
  }

  bool audited = false;
  for (const auto& entry : std::filesystem::directory_iterator(data / "logs")) {
    if (testing::readFile(entry.path()).find(commandID) != std::string::npos) audited = true;
  }
  EXPECT_TRUE(audited) << "the audit file names the command";

  HostProcess again(folder.path(), hostArguments(data), "second", desktopOnly());
  ASSERT_TRUE(again.awaitOutput("[Host] running", kStartTime)) << again.output() << again.errors();
  const std::string rootBytes = testing::readFile(data / "tls" / "root-cert.der");
  const std::vector<std::uint8_t> root(rootBytes.begin(), rootBytes.end());
  WireClient https(kLanPort, &root);
  Json reopened = openSession(https, phone, "phone-1", token);
  ASSERT_TRUE(reopened.is_object());
  EXPECT_EQ(reopened.at("tls_pin_sha256"), pin);
  again.signal(SIGTERM);
  EXPECT_EQ(again.awaitExit(), 0);
}

// The host belongs to its desktop session: when the X server goes away it
// stops in order (servers down, every thread ended) and exits with 1, in
// both program modes, instead of being ended inside Xlib or the toolkit.
TEST(HostEndToEndTest, TheHostStopsInOrderWhenItsXServerGoesAway) {
  if (auto why = enterFreshNetworkNamespace(); !why.empty()) GTEST_SKIP() << why;
  if (!testing::ip({"link", "set", "lo", "up"})) GTEST_SKIP() << "cannot bring up the namespace's loopback";
  for (const bool headless : {true, false}) {
    SCOPED_TRACE(headless ? "headless" : "with the tray");
    QMZ_REQUIRE_DESKTOP();
    const std::string display = VirtualDesktop::displayName();
    TempFolder folder;
    auto arguments = hostArguments(folder.path() / "data");
    if (!headless) arguments.erase(arguments.begin());  // no --headless
    HostProcess host(folder.path(), arguments, headless ? "headless" : "desktop", trayOnDesktop(folder.path()));
    ASSERT_TRUE(awaitListening(kAiPort, kStartTime)) << host.output() << host.errors();

    VirtualDesktop::stop();
    EXPECT_EQ(host.awaitExit(), 1) << host.output() << host.errors();
    const std::string errors = host.errors();
    EXPECT_NE(errors.find("[Host] the X display " + display + " is gone; stopping\n"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("X connection to"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("threads still running"), std::string::npos) << errors;
    EXPECT_NE(host.output().find("[Host] stopped"), std::string::npos) << host.output();
  }
}

// With the tray too, a stop while the stream runs ends the stream and every
// thread before the program does, and the program exits 0.
TEST(HostEndToEndTest, WithTheTrayAStopWhileStreamingExitsCleanly) {
  if (auto why = enterPrivateLan(); !why.empty()) GTEST_SKIP() << why;
  QMZ_REQUIRE_DESKTOP();
  TempFolder folder;
  const auto data = folder.path() / "data";
  std::optional<HostProcess> host;
  ASSERT_NO_FATAL_FAILURE(startOnDesktop(host, folder.path(), data, false));
  StreamingPhone phone;
  ASSERT_NO_FATAL_FAILURE(phone.start(data));

  stopOnSigterm(host);
  EXPECT_EQ(host->errors().find("threads still running"), std::string::npos) << host->errors();
}

// A browser phone repeats its screen description on the control channel
// once it streams, mostly with the values of its offer, and goes through the
// presets: the host streams on (the library's thread that delivers those
// messages must not wait for itself, or the library ends the process).
TEST(HostEndToEndTest, AStreamingPhonesScreenDescriptionsAndPresetsLeaveTheHostStreaming) {
  if (auto why = enterPrivateLan(); !why.empty()) GTEST_SKIP() << why;
  const Json screen{{"screen_width", 1170}, {"screen_height", 2532}, {"scale_factor", 3}};
  const std::string sameAsOffer = Json{{"type", "client_info"}, {"payload", screen}}.dump();
  const std::string changed =
      Json{{"type", "client_info"},
           {"payload", Json{{"screen_width", 390}, {"screen_height", 844}, {"scale_factor", 3}}}}
          .dump();
  std::vector<std::string> messages{sameAsOffer, changed, sameAsOffer};
  for (const char* preset : {"lite", "standard", "quality"}) {
    messages.push_back(Json{{"type", "quality_preset"}, {"payload", preset}}.dump());
    messages.push_back(sameAsOffer);
  }

  for (const bool headless : {true, false}) {
    SCOPED_TRACE(headless ? "headless" : "with the tray");
    QMZ_REQUIRE_DESKTOP();
    TempFolder folder;
    const auto data = folder.path() / "data";
    std::optional<HostProcess> host;
    ASSERT_NO_FATAL_FAILURE(startOnDesktop(host, folder.path(), data, headless));
    StreamingPhone phone;
    ASSERT_NO_FATAL_FAILURE(phone.start(data, screen));

    for (std::size_t round = 1; round <= 10; ++round) {
      for (const auto& message : messages) phone.stream.send("control-v1", message, false);
      // Answered once everything before it was handled.
      phone.stream.send("control-v1", std::string(1, '\x01'), true);
      ASSERT_TRUE(phone.stream.waitMessages("control-v1", round, 20s)) << "round " << round << host->errors();
    }
    const int decoded = phone.stream.framesDecoded();
    EXPECT_TRUE(phone.stream.waitFrames(decoded + 2, 20s)) << host->errors();
    ASSERT_FALSE(host->exited()) << host->errors();

    stopOnSigterm(host);
    EXPECT_EQ(host->errors().find("Check failed"), std::string::npos) << host->errors();
    EXPECT_EQ(host->errors().find("refused: called on a thread of the WebRTC library"), std::string::npos)
        << host->errors();
  }
}

// A window thinner than 16 pixels (the encoder's smallest side), chosen as
// the capture target, still streams: the answer's size was the window's own
// and the phone got no frame at all.
TEST(HostEndToEndTest, AWindowTooThinToEncodeStillStreams) {
  if (auto why = enterPrivateLan(); !why.empty()) GTEST_SKIP() << why;
  QMZ_REQUIRE_DESKTOP();
  TempFolder folder;
  const auto data = folder.path() / "data";
  std::optional<HostProcess> host;
  ASSERT_NO_FATAL_FAILURE(startOnDesktop(host, folder.path(), data, true));
  StreamingPhone phone;
  ASSERT_NO_FATAL_FAILURE(phone.start(data, Json{{"screen_width", 1170}, {"screen_height", 2532}, {"scale_factor", 3}}));

  for (const auto& [width, height] : std::vector<std::pair<int, int>>{{10, 10}, {200, 8}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    TestWindow window({.x = 300, .y = 200, .width = width, .height = height});
    WireResponse switched = phone.https->request(
        "POST", "/v1/session/capture-target", phone.headers,
        Json{{"target", {{"type", "window"}, {"window_id", window.id()}}}}.dump());
    ASSERT_EQ(switched.status, 200) << switched.body;
    const Json size = bodyOf(switched);
    EXPECT_GE(size.at("capture_width").get<int>(), 16) << switched.body;
    EXPECT_GE(size.at("capture_height").get<int>(), 16) << switched.body;
    const int decoded = phone.stream.framesDecoded();
    EXPECT_TRUE(phone.stream.waitFrames(decoded + 3, 20s)) << host->errors();
  }
  stopOnSigterm(host);
}

}  // namespace
}  // namespace qmz
