// Construction, start, stop and the shell's facade of the host runtime, with
// both servers on real loopback sockets.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "RuntimeFixture.hpp"
#include "commands/CommandExecutor.hpp"
#include "commands/CommandQueue.hpp"
#include "desktop/WindowManager.hpp"
#include "http/HttpServer.hpp"
#include "pairing/PairedDeviceStore.hpp"
#include "pairing/PairingManager.hpp"
#include "streaming/RtcSessionManager.hpp"
#include "tls/TLSPinHolder.hpp"

namespace qmz {
namespace {

using namespace testing;
using Line = LogRecorder::Line;

/// A listening loopback socket on an ephemeral port, closed at the end.
class PortBlocker {
 public:
  PortBlocker() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 1);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~PortBlocker() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

/// True when something accepts TCP connections on the loopback port.

class HostRuntimeTest : public RuntimeFixture {};

TEST_F(HostRuntimeTest, StartPrintsTheDiagnosticsThenBothServersServeUntilStop) {
  auto runtime = makeRuntime();
  EXPECT_EQ(runtime->boundLanPort(), 0);
  EXPECT_TRUE(log.snapshot().empty()) << "construction logs nothing";

  runtime->start();
  const std::string tokenFile = (folder.path() / "data" / "ai_token").string();
  EXPECT_EQ(log.snapshot(),
            (std::vector<Line>{
                {false, "[Permission] screen_recording=false accessibility=false"},
                {false, "[AI API] local_token_file=" + tokenFile},
                {false, "[Pairing] routes=LAN 192.168.1.20:0"},
                {false, "[Permission] Screen Recording permission is not granted."},
                {false, "[Permission] Example: run the host inside an X session whose screen it may read (DISPLAY "
                        "must name a reachable X server)."},
                {false, "[Permission] Accessibility permission is not granted."},
                {false, "[Permission] Example: the X server must offer the XTEST extension for pointer and keyboard "
                        "input."},
            }));

  auto https = device(*runtime);
  ASSERT_TRUE(https->connected());
  EXPECT_EQ(https->request("GET", "/v1/health").status, 200);
  auto http = assistant(*runtime);
  ASSERT_TRUE(http->connected());
  EXPECT_EQ(http->request("GET", "/v1/qmz/state", {{"x-qmz-local-token", runtime->localAPIToken()}}).status, 200);
  EXPECT_EQ(http->request("GET", "/v1/qmz/state").status, 401);

  const std::uint16_t lanPort = runtime->boundLanPort();
  const std::uint16_t aiPort = runtime->boundAiPort();
  runtime->stop();
  EXPECT_EQ(runtime->boundLanPort(), 0);
  EXPECT_EQ(runtime->boundAiPort(), 0);
  EXPECT_FALSE(canConnect(lanPort));
  EXPECT_FALSE(canConnect(aiPort));
}

TEST_F(HostRuntimeTest, StartWarnsWhenTheStoredCertificateMissesCurrentHosts) {
  auto runtime = makeRuntime();
  setInventory(Inventory{"10.0.0.5", "10.0.0.5", "100.101.102.103", std::nullopt, PreferredRoute::lan});
  runtime->start();
  auto warnings = log.starting("[TLS] warning");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], (Line{false,
                               "[TLS] warning: certificate is missing SANs for: 10.0.0.5, 10.0.0.5, 100.101.102.103. "
                               "Quit and reopen Quillmere Host after Tailscale is active, or update Vez Erar to "
                               "v0.3.12+."}));
  EXPECT_EQ(log.starting("[Pairing]")[0].text, "[Pairing] routes=LAN 10.0.0.5:0 \u00B7 Tailnet 100.101.102.103:0");
}

TEST_F(HostRuntimeTest, AnAssistantPortInUseFailsStartAndLeavesTheDeviceServerServing) {
  PortBlocker blocker;
  HostRuntime runtime(environment(0, blocker.port()), options());
  EXPECT_THROW(runtime.start(), HttpServerError);
  EXPECT_NE(runtime.boundLanPort(), 0);
  EXPECT_EQ(runtime.boundAiPort(), 0);
  auto https = device(runtime);
  EXPECT_EQ(https->request("GET", "/v1/health").status, 200);
  runtime.stop();
  EXPECT_EQ(runtime.boundLanPort(), 0);
}

TEST_F(HostRuntimeTest, ASecondRuntimeOnTheSameFolderReusesCertificateTokenAndDevices) {
  std::string pin;
  std::string token;
  {
    auto runtime = makeRuntime();
    runtime->start();
    Phone phone;
    EXPECT_FALSE(pairAndOpen(*runtime, phone, "phone-1").empty());
    pin = runtime->currentTLSMaterial().pinSHA256Hex;
    token = runtime->localAPIToken();
    runtime->stop();
  }
  auto again = makeRuntime();
  EXPECT_EQ(again->currentTLSMaterial().pinSHA256Hex, pin);
  EXPECT_EQ(again->services().tlsPinHolder->current(), pin);
  EXPECT_EQ(again->localAPIToken(), token);
  auto devices = again->listPairedDevices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].deviceID, "phone-1");
}

TEST_F(HostRuntimeTest, StatusSnapshotShowsTheActiveSessionAndItsTransport) {
  auto runtime = makeRuntime();
  EXPECT_EQ(runtime->statusSnapshot(), (HostStatusSnapshot{false, HostTransportState::idle}));
  runtime->services().hostState->setTransportState(HostTransportState::connected);
  EXPECT_EQ(runtime->statusSnapshot(), (HostStatusSnapshot{false, HostTransportState::idle}));
  runtime->services().hostState->openSession(3600, "127.0.0.1");
  runtime->services().hostState->setTransportState(HostTransportState::connected);
  EXPECT_EQ(runtime->statusSnapshot(), (HostStatusSnapshot{true, HostTransportState::connected}));
  EXPECT_TRUE(runtime->listPairedDevices().empty());

  const auto [code, expiry] = runtime->currentPairingCode();
  EXPECT_EQ(code.size(), 6u);
  EXPECT_EQ(runtime->currentPairingCode().first, code);
  EXPECT_EQ(expiry, runtime->services().pairing->oneTimeCodeStatus().second);
}

TEST_F(HostRuntimeTest, RouteSummaries) {
  using Inventory = HostRuntime::Inventory;
  struct Case {
    std::optional<Inventory> inventory;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Inventory{"192.168.1.20", "192.168.1.20", "100.101.102.103", std::nullopt, PreferredRoute::lan},
       "LAN 192.168.1.20:47910 \u00B7 Tailnet 100.101.102.103:47910"},
      {Inventory{"10.0.0.5", std::nullopt, std::nullopt, std::nullopt, PreferredRoute::lan}, "Primary 10.0.0.5:47910"},
      {Inventory{"192.168.1.20", "192.168.1.20", std::nullopt, std::nullopt, PreferredRoute::lan},
       "LAN 192.168.1.20:47910"},
      {Inventory{"100.101.102.103", std::nullopt, "100.101.102.103", "desk.tail.ts.net", PreferredRoute::tailscale},
       "Tailnet 100.101.102.103:47910"},
      {std::nullopt, "No non-loopback IPv4 address"},
  };
  for (const auto& c : cases) EXPECT_EQ(HostRuntime::pairingRouteSummary(c.inventory, 47910), c.text);
}

TEST_F(HostRuntimeTest, RemovingADeviceClosesTheActiveSessionAndItsEventSockets) {
  auto runtime = makeRuntime();
  runtime->start();
  Phone phone;
  Phone other;
  const std::string session = pairAndOpen(*runtime, phone, "phone-1");
  ASSERT_FALSE(session.empty());
  {
    // phone-2 pairs but phone-1 keeps the session.
    auto https = device(*runtime);
    pair(*https, other, "phone-2", runtime->currentPairingCode().first);
  }
  auto events = device(*runtime);
  ASSERT_TRUE(events->upgrade("/v1/qmz/events", {{"x-session-id", session}}));
  EXPECT_EQ(events->readFrame().opcode, 1);  // "connected"

  runtime->removePairedDevice("unknown-device");
  EXPECT_TRUE(runtime->statusSnapshot().hasActiveSession) << "an unknown id changes nothing";

  // The session belongs to phone-1; removing phone-2 still closes it.
  runtime->removePairedDevice("phone-2");
  EXPECT_FALSE(runtime->statusSnapshot().hasActiveSession);
  WireFrame closing = events->readFrame();
  EXPECT_EQ(closing.opcode, 8);
  EXPECT_EQ(closing.closeCode(), std::optional<std::uint16_t>(1001));
  ASSERT_EQ(runtime->listPairedDevices().size(), 1u);
  EXPECT_EQ(runtime->listPairedDevices()[0].deviceID, "phone-1");
}

TEST_F(HostRuntimeTest, ARemovalThatCannotBeSavedStillClosesTheSessionAndSaysSo) {
  auto runtime = makeRuntime();
  runtime->start();
  Phone phone;
  const std::string session = pairAndOpen(*runtime, phone, "phone-1");
  ASSERT_FALSE(session.empty());
  auto events = device(*runtime);
  ASSERT_TRUE(events->upgrade("/v1/qmz/events", {{"x-session-id", session}}));
  EXPECT_EQ(events->readFrame().opcode, 1);

  // A folder where the store file should be: the rewrite cannot land.
  const auto store = folder.path() / "data" / "paired-devices.json";
  std::filesystem::remove(store);
  std::filesystem::create_directory(store);
  EXPECT_THROW(runtime->removePairedDevice("phone-1"), PairedDeviceStoreError);
  EXPECT_FALSE(runtime->statusSnapshot().hasActiveSession);
  EXPECT_EQ(events->readFrame().closeCode(), std::optional<std::uint16_t>(1001));
  EXPECT_TRUE(runtime->listPairedDevices().empty());
}

/// A stream that holds the command queue, as the real one does, and counts
/// the times it was told to end.
class StreamProbe final : public RtcSessionManager {
 public:
  explicit StreamProbe(std::shared_ptr<CommandQueue> queue) : queue_(std::move(queue)) {}
  void setFallbackHandler(std::function<void()>) override {}
  void setTransportStateHandler(std::function<void(HostTransportState)>) override {}
  WebRTCOfferResponse applyOffer(const WebRTCOfferRequest&, PreferredRoute, const HostSession&) override {
    throw RtcSessionManagerError(RtcSessionManagerError::Code::peerNotEstablished);
  }
  void endSession(const Uuid&) override {}
  WebRTCOfferResponse renegotiate(const std::string&) override {
    throw RtcSessionManagerError(RtcSessionManagerError::Code::peerNotEstablished);
  }
  void addCandidate(const ICECandidateRequest&) override {}
  CaptureTarget currentCaptureTarget() override { return CaptureTarget::display(); }
  std::optional<CaptureTarget> previousCaptureTarget() override { return std::nullopt; }
  std::pair<std::int64_t, std::int64_t> setCaptureTarget(const CaptureTarget&) override { return {0, 0}; }
  void endStream() override { ++endStreams; }

  std::atomic<int> endStreams{0};

 private:
  std::shared_ptr<CommandQueue> queue_;
};

class NoOpExecutor final : public CommandExecutor {
 public:
  void execute(const ControlCommand&, std::stop_token) override {}
};

class NoOpWindows final : public WindowManager {
 public:
  bool raiseWindow(std::uint32_t) override { return true; }
};

/// Keeps the capture-target reader it was built with, as the window-aware
/// executor does.
class TargetReadingExecutor final : public CommandExecutor {
 public:
  explicit TargetReadingExecutor(std::function<CaptureTarget()> target) : target_(std::move(target)) {}
  void execute(const ControlCommand&, std::stop_token) override { target_(); }

 private:
  std::function<CaptureTarget()> target_;
};

// The stream holds the command queue and the queue holds the executor that
// reads the stream's capture target: the runtime must neither leave the
// stream running after stop nor let that ring keep it (and its capture
// thread) alive after the runtime is gone.
TEST_F(HostRuntimeTest, StopEndsTheStreamAndTheRuntimeLetsGoOfIt) {
  auto o = options();
  std::weak_ptr<StreamProbe> stream;
  o.platform.makeSessionManager = [&stream](std::shared_ptr<CommandQueue> queue, std::shared_ptr<CommandExecutor>,
                                            std::shared_ptr<DisplayManager>) -> std::shared_ptr<RtcSessionManager> {
    auto made = std::make_shared<StreamProbe>(std::move(queue));
    stream = made;
    return made;
  };
  o.platform.makeInputInjector = [] { return std::make_shared<NoOpExecutor>(); };
  o.platform.makeWindowManager = [] { return std::make_shared<NoOpWindows>(); };
  o.platform.makeWindowAwareExecutor = [](std::shared_ptr<CommandExecutor>, std::shared_ptr<WindowRaising>,
                                          std::function<CaptureTarget()> target) -> std::shared_ptr<CommandExecutor> {
    return std::make_shared<TargetReadingExecutor>(std::move(target));
  };
  auto runtime = makeRuntime(std::move(o));
  runtime->start();
  ASSERT_FALSE(stream.expired());
  runtime->stop();
  EXPECT_EQ(stream.lock()->endStreams.load(), 1);
  runtime.reset();
  EXPECT_TRUE(stream.expired()) << "something still holds the stream after the runtime is gone";
}

/// Types until asked to stop, as the injector does with a long text; other
/// commands return at once.
class EndlessTyping final : public CommandExecutor {
 public:
  void execute(const ControlCommand& command, std::stop_token stop) override {
    if (command.kind != CommandKind::textSubmit) return;
    started.set_value();
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    never.wait(lock, stop, [] { return false; });
    throw CommandStoppedError();
  }

  std::promise<void> started;
};

// However the session ends, what it sent ends with it: the waiting command
// at once, the running one at its next step.
TEST_F(HostRuntimeTest, EveryWayASessionEndsEndsTheCommandsSentUnderIt) {
  const std::pair<const char*, std::function<void(HostRuntime&)>> endings[] = {
      {"device removed", [](HostRuntime& r) { r.removePairedDevice("phone-1"); }},
      {"another device's session", [this](HostRuntime& r) {
         Phone other;
         EXPECT_FALSE(pairAndOpen(r, other, "phone-2").empty());
       }},
      {"expired", [this](HostRuntime&) { scheduler.advance(std::chrono::seconds(3600)); }},
      {"certificate rebuild",
       [](HostRuntime& r) { r.requestCertificateRebuild(r.currentTLSMaterial(), {"192.168.1.20"}); }},
  };
  for (const auto& [ending, end] : endings) {
    SCOPED_TRACE(ending);
    auto typing = std::make_shared<EndlessTyping>();
    auto o = options();
    manualClock.set(SystemClock::shared().now());  // sessions expire by this clock
    o.clock = &manualClock;
    o.platform.makeInputInjector = [typing] { return typing; };
    auto runtime = makeRuntime(std::move(o));
    runtime->start();
    Phone phone;
    const std::string session = pairAndOpen(*runtime, phone, "phone-1");
    ASSERT_FALSE(session.empty());
    auto https = device(*runtime);
    const Headers headers{{"x-session-id", session}, {"Content-Type", "application/json"}};
    auto send = [&](const Json& command) {
      WireResponse sent = https->request("POST", "/v1/session/commands", headers, command.dump());
      EXPECT_EQ(sent.status, 200) << sent.body;
      return Uuid::parse(bodyOf(sent).at("id").get<std::string>()).value();
    };
    const Uuid running = send({{"kind", "text_submit"}, {"args", {{"text", "hello"}, {"mode", "key"}}}});
    ASSERT_EQ(typing->started.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const Uuid waiting = send({{"kind", "pointer_click"}, {"args", {{"x", "1"}, {"y", "1"}}}});

    end(*runtime);
    const auto& queue = *runtime->services().queue;
    auto waitingResult = queue.result(waiting);
    ASSERT_TRUE(waitingResult);
    EXPECT_EQ(waitingResult->status, CommandStatus::expired);
    EXPECT_EQ(waitingResult->errorCode, CommandErrorCode(CommandErrorCode::Code::queueTimeout));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (queue.result(running)->status == CommandStatus::running && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    EXPECT_EQ(queue.result(running)->status, CommandStatus::failed);
    runtime->stop();
  }
}

/// A loopback connection that asks `target` of a plain HTTP server and then
/// reads nothing, as a peer put to sleep does: an answer larger than the
/// socket buffers stays unwritten, and the server waits on it.
class SleepingPeer {
 public:
  SleepingPeer(std::uint16_t port, const std::string& target) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    connected_ = connected_ && ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) ==
                                   static_cast<ssize_t>(request.size());
  }
  ~SleepingPeer() { wake(); }
  bool connected() const { return connected_; }
  /// Goes away: the server's write fails and the connection ends.
  void wake() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// A peer that never answers (a phone put to sleep, a stopped assistant)
// holds its server's stop for the whole grace. The servers' graces must run
// side by side: the assistant's peers hear the stop while the device server
// still waits on its own, instead of once the device server is done.
TEST_F(HostRuntimeTest, AStopClosesTheAssistantsConnectionsWhileTheDeviceServerStillWaitsOnASleepingPeer) {
  const std::size_t hugeAnswer = 16u << 20;  // more than loopback buffers take in
  auto o = options();
  o.makeLanApp = [hugeAnswer](const AppEnvironment& env, const HostServices&, std::shared_ptr<TlsServerContext>,
                              const ApiProbes&) {
    HttpServerOptions server;
    server.host = env.lanHost();
    server.name = "device";
    // Longer than the test waits for the assistant's close: the device
    // server's stop is still under way when it comes.
    server.shutdownGrace = std::chrono::seconds(60);
    Router router;
    router.get("/huge", [hugeAnswer](const Request&) {
      return Response(HttpStatus::ok, "text/plain", std::string(hugeAnswer, 'x'));
    });
    return std::make_unique<HttpServer>(std::move(server), std::move(router));
  };
  auto runtime = makeRuntime(std::move(o));
  runtime->start();

  SleepingPeer phone(runtime->boundLanPort(), "/huge");
  ASSERT_TRUE(phone.connected());
  auto assistantEvents = assistant(*runtime);
  ASSERT_TRUE(assistantEvents->upgrade("/v1/qmz/events", {{"x-qmz-local-token", runtime->localAPIToken()}}));
  ASSERT_EQ(assistantEvents->readFrame().opcode, 1);  // "connected"; it answers no close

  auto stopped = std::async(std::launch::async, [&runtime] { runtime->stop(); });
  // readFrame waits 10 s at most; the device server waits 60 s on its peer.
  const WireFrame closing = assistantEvents->readFrame();
  EXPECT_EQ(closing.opcode, 8) << "the assistant heard nothing while the device server waited on its peer";
  EXPECT_EQ(closing.closeCode(), std::optional<std::uint16_t>(1001));
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the device server's stop did not wait on its peer: the test shows nothing";

  // The sleeping peer goes; the stop ends without waiting out the grace
  // (the assistant's peer is let go after its close's own limit).
  phone.wake();
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

}  // namespace
}  // namespace qmz
