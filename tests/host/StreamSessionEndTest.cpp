// A device's stream ends with its session, on the real host over the real
// WebRTC library: when another device opens a session (the program itself)
// and when the device is removed (the runtime the program runs, with the
// desktop's real services). Afterwards no frame reaches the first device,
// and what it sends on its data channels neither moves the pointer nor
// types, while the device that came after it streams and drives as usual.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "HostProcess.hpp"
#include "HostTestSupport.hpp"
#include "HostProgramRig.hpp"
#include "host/HostProgram.hpp"
#include "streaming/LoopbackDevice.hpp"
#include "support/TempFolder.hpp"
#include "support/TestWindow.hpp"
#include "support/VirtualDesktop.hpp"

namespace qmz {
namespace {

using namespace testing;
using namespace std::chrono_literals;

std::string pointerMove(int x, int y) {
  return R"({"kind":"pointer_move","args":{"x":")" + std::to_string(x) + R"(","y":")" + std::to_string(y) + R"("}})";
}
std::string typing(const std::string& text) {
  return R"({"kind":"text_submit","args":{"text":")" + text + R"(","mode":"key"}})";
}

/// True when `events` hold pointer motion to the root position (x, y).
bool movedTo(const std::vector<ReceivedEvent>& events, int x, int y) {
  for (const auto& event : events) {
    if (event.kind == ReceivedEvent::Kind::motion && event.rootX == x && event.rootY == y) return true;
  }
  return false;
}

/// A phone of the test: pairs through the assistant's pairing link, opens a
/// session and streams to its in-process WebRTC peer.
struct StreamingPhone {
  explicit StreamingPhone(std::string deviceID) : id(std::move(deviceID)) {}

  Phone phone;
  std::string id;
  std::string token;
  std::string session;
  LoopbackDevice stream;
};

class StreamSessionEndTest : public ::testing::Test {
 protected:
  // Each test starts its desktop inside its own network namespace: one
  // started in another namespace is reachable only through its socket file,
  // which other desktops on the machine may take away.
  void SetUp() override { VirtualDesktop::stop(); }
  void TearDown() override {
    host.reset();
    window.reset();
    VirtualDesktop::stop();
  }

  /// Starts the program on the private desktop with its data in `folder`.
  void startHost(const std::filesystem::path& folder) {
    const auto data = folder / "data";
    host.emplace(folder, hostArguments(data), "host", desktopOnly());
    ASSERT_TRUE(host->awaitOutput("[Host] running", 30s)) << host->output() << host->errors();
    hostStarted(data);
  }

  /// What the phones need of a host that has started on `data`.
  void hostStarted(const std::filesystem::path& data) {
    localToken = testing::readFile(data / "ai_token");
    const std::string rootBytes = testing::readFile(data / "tls" / "root-cert.der");
    root.assign(rootBytes.begin(), rootBytes.end());
  }

  /// Pairs `phone` and opens its session.
  void openSession(StreamingPhone& phone) {
    WireClient http(kAiPort);
    WireResponse link = http.request("GET", "/v1/qmz/pair/url", {{"x-qmz-local-token", localToken}});
    ASSERT_EQ(link.status, 200) << link.body;
    const std::string code = link.body.substr(link.body.find("code=") + 5, 6);
    WireClient https(kLanPort, &root);
    phone.token = pair(https, phone.phone, phone.id, code);
    Json opened = testing::openSession(https, phone.phone, phone.id, phone.token);
    ASSERT_TRUE(opened.is_object());
    phone.session = opened.at("session_id");
  }

  /// Streams to `phone` until frames arrive and both channels are open.
  void stream(StreamingPhone& phone) {
    WireClient https(kLanPort, &root);
    WireResponse answer =
        https.request("POST", "/v1/webrtc/offer", {{"x-session-id", phone.session}, {"Content-Type", "application/json"}},
                      Json{{"sdp", phone.stream.createOffer()}, {"type", "offer"}}.dump());
    ASSERT_EQ(answer.status, 200) << answer.body;
    phone.stream.setAnswer(bodyOf(answer).at("sdp"));
    ASSERT_TRUE(phone.stream.waitConnected(20s));
    ASSERT_TRUE(phone.stream.waitChannelsOpen(20s));
    ASSERT_TRUE(phone.stream.waitFrames(3, 20s));
  }

  /// The first phone streams and drives the window: its pointer motion and
  /// its typing land.
  void firstDrives(StreamingPhone& first) {
    window.emplace(TestWindow::Options{.x = 200, .y = 150, .width = 400, .height = 300});
    ASSERT_TRUE(window->focus());
    const DesktopRect where = window->rootGeometry();
    originX = static_cast<int>(where.x);
    originY = static_cast<int>(where.y);
    openSession(first);
    stream(first);
    first.stream.send("pointer-v1", pointerMove(originX + 10, originY + 10), false);
    ASSERT_TRUE(window->waitUntil([&](const auto& events) { return movedTo(events, originX + 10, originY + 10); }, 10s));
    first.stream.send("control-v1", typing("hi"), false);
    ASSERT_TRUE(window->waitUntil([](const auto& events) { return typedTextOf(events) == "hi"; }, 10s))
        << window->typedText();
    window->clear();
  }

  /// Just after the first phone's session ended at `ended` (with `second`'s
  /// session open, or about to be): the first phone's stream stops within a
  /// second and what it sends is ignored, while the second phone streams
  /// and drives.
  void firstStaysEnded(StreamingPhone& first, StreamingPhone& second, std::chrono::steady_clock::time_point ended) {
    first.stream.send("pointer-v1", pointerMove(originX + 40, originY + 40), false);
    first.stream.send("control-v1", typing("gone"), false);
    EXPECT_TRUE(first.stream.waitChannelsClosed(20s)) << "the host kept the first phone's stream";

    WireClient https(kLanPort, &root);
    EXPECT_EQ(https.request("GET", "/v1/session/state", {{"x-session-id", first.session}}).status, 401);

    // The second phone's input comes after the first one's: once it has
    // landed, the first one's would have too.
    if (second.session.empty()) openSession(second);
    stream(second);
    second.stream.send("pointer-v1", pointerMove(originX + 70, originY + 70), false);
    second.stream.send("control-v1", typing("ok"), false);
    EXPECT_TRUE(window->waitUntil(
        [&](const auto& events) { return movedTo(events, originX + 70, originY + 70) && typedTextOf(events) == "ok"; },
        20s))
        << window->typedText();
    EXPECT_FALSE(movedTo(window->events(), originX + 40, originY + 40)) << "the first phone moved the pointer";
    EXPECT_EQ(window->typedText(), "ok") << "the first phone typed";

    // The second phone has decoded frames for a while now; the first one's
    // last frame came within a second of its session's end.
    ASSERT_TRUE(second.stream.waitFrames(second.stream.framesDecoded() + 3, 20s));
    const auto lastFrame = first.stream.lastFrameAt();
    ASSERT_TRUE(lastFrame);
    EXPECT_LE(*lastFrame, ended + 1s) << "frames reached the first phone after its session ended";
  }

  std::optional<HostProcess> host;  // the program, when a test runs it
  std::string localToken;
  std::vector<std::uint8_t> root;  // the root the phones trust
  std::optional<TestWindow> window;  // opened once the desktop runs
  int originX = 0;  // the window's client area in root pixels
  int originY = 0;
};

TEST_F(StreamSessionEndTest, AnotherDevicesSessionEndsTheStreamOfTheFirst) {
  if (auto why = enterPrivateLan(); !why.empty()) GTEST_SKIP() << why;
  QMZ_REQUIRE_DESKTOP();
  TempFolder folder;
  ASSERT_NO_FATAL_FAILURE(startHost(folder.path()));

  StreamingPhone first("phone-1");
  StreamingPhone second("phone-2");
  firstDrives(first);
  ASSERT_FALSE(HasFatalFailure());
  openSession(second);
  firstStaysEnded(first, second, std::chrono::steady_clock::now());

  host->signal(SIGTERM);
  EXPECT_EQ(host->awaitExit(), 0) << host->output() << host->errors();
}

TEST_F(StreamSessionEndTest, RemovingTheDeviceEndsItsStream) {
  if (auto why = enterPrivateLan(); !why.empty()) GTEST_SKIP() << why;
  QMZ_REQUIRE_DESKTOP();
  TempFolder folder;
  detachFromSystemBus(folder.path());
  // The runtime as the program builds it, on the desktop's real services.
  HostProgramOptions program;
  program.dataDirectory = folder.path() / "data";
  program.headless = true;
  HostRuntime runtime(program.environment(), hostRuntimeOptions(program));
  runtime.start();
  hostStarted(*program.dataDirectory);

  StreamingPhone first("phone-1");
  StreamingPhone second("phone-2");
  firstDrives(first);
  ASSERT_FALSE(HasFatalFailure());
  runtime.removePairedDevice(first.id);
  firstStaysEnded(first, second, std::chrono::steady_clock::now());
  EXPECT_EQ(runtime.statusSnapshot().transportState, HostTransportState::connected) << "the second phone's stream";
  runtime.stop();
}

// A device that streamed a window and reconnected gets its window back; the
// next device's stream is the whole display, not that window.
TEST_F(StreamSessionEndTest, TheNextDeviceStreamsTheDisplayNotTheWindowOfTheOneBefore) {
  if (auto why = enterPrivateLan(); !why.empty()) GTEST_SKIP() << why;
  QMZ_REQUIRE_DESKTOP();
  TempFolder folder;
  ASSERT_NO_FATAL_FAILURE(startHost(folder.path()));
  window.emplace(TestWindow::Options{.x = 200, .y = 150, .width = 484, .height = 316});
  auto frameSizeBecomes = [](LoopbackDevice& device, std::pair<int, int> size) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (device.lastFrameSize() != size && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    return device.lastFrameSize() == size;
  };

  StreamingPhone first("phone-1");
  openSession(first);
  stream(first);
  WireClient https(kLanPort, &root);
  WireResponse switched = https.request(
      "POST", "/v1/session/capture-target", {{"x-session-id", first.session}, {"Content-Type", "application/json"}},
      Json{{"target", Json{{"type", "window"}, {"window_id", window->id()}}}}.dump());
  ASSERT_EQ(switched.status, 200) << switched.body;
  EXPECT_TRUE(frameSizeBecomes(first.stream, {484, 316})) << first.stream.lastFrameSize().first;

  // The same phone reconnects within its session: its window comes back.
  StreamingPhone reconnected("phone-1");
  reconnected.session = first.session;
  stream(reconnected);
  EXPECT_TRUE(frameSizeBecomes(reconnected.stream, {484, 316})) << reconnected.stream.lastFrameSize().first;

  StreamingPhone second("phone-2");
  openSession(second);
  stream(second);
  EXPECT_EQ(second.stream.lastFrameSize(), std::make_pair(1920, 1080)) << "the first phone's window was streamed";

  host->signal(SIGTERM);
  EXPECT_EQ(host->awaitExit(), 0) << host->output() << host->errors();
}

}  // namespace
}  // namespace qmz
