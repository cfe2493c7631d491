/*
 * Fakes that record their calls under a mutex, so a test thread can read what server threads did,
 * plus a harness that wires real pairing, host state, command queue and event hub to a LAN router
 * and an assistant router on a manual clock. Nothing in the queue runs until the test drives the
 * scheduler. The harness routes are registered in its constructor from the same services() and
 * probes() that the end-to-end fixture hands to its real servers. call() sends one request
 * straight into a router without sockets, and reasonOf and headerOf read the answer.
 */
#pragma once

// Test doubles for the services the routes reach but that are not built here
// (WebRTC session manager, capture engine, displays, windows), and a harness
// that wires real pairing, session, queue and hub objects to both routers on
// a manual clock.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "api/ApiServers.hpp"
#include "base/ManualScheduler.hpp"
#include "capture/CaptureEngine.hpp"
#include "capture/DisplayManager.hpp"
#include "commands/AIEventHub.hpp"
#include "commands/CommandExecutor.hpp"
#include "commands/CommandQueue.hpp"
#include "desktop/FakeAppCatalogue.hpp"
#include "desktop/WindowBoundsLookup.hpp"
#include "desktop/WindowManager.hpp"
#include "http/WebSocket.hpp"
#include "pairing/PairingManager.hpp"
#include "support/TempFolder.hpp"
#include "runtime/AuditLogger.hpp"
#include "runtime/HostState.hpp"
#include "streaming/RtcSessionManager.hpp"
#include "tls/TLSPinHolder.hpp"

namespace qmz::testing {

class FakeRtcSessionManager final : public RtcSessionManager {
 public:
  void setFallbackHandler(std::function<void()>) override {}
  void setTransportStateHandler(std::function<void(HostTransportState)>) override {}

  WebRTCOfferResponse applyOffer(const WebRTCOfferRequest& offer, PreferredRoute peerRoute,
                                 const HostSession& session) override {
    // The hook is taken out under the lock and run outside it, so it may lock the mutex itself,
    // for example to set offerInProgress, without deadlock; exchange makes it run only once.
    std::function<void()> during;
    {
      std::lock_guard lock(mutex);
      during = std::exchange(duringNextOffer, nullptr);
    }
    if (during) during();
    std::lock_guard lock(mutex);
    // The flags are checked after the hook has run, so a hook can make this very offer fail.
    if (offerInProgress) throw RtcSessionManagerError(RtcSessionManagerError::Code::offerInProgress);
    if (failNextOffer) throw std::runtime_error("peer creation failed");
    routes.push_back(peerRoute);
    hasPeer = true;
    peerSession = session.id;
    // Candidates that arrived before any peer are applied in arrival order once an offer succeeds.
    appliedCandidates.insert(appliedCandidates.end(), heldCandidates.begin(), heldCandidates.end());
    heldCandidates.clear();
    // The answer echoes the offer SDP, so a test can tell which offer it answers.
    return {"answer-to:" + offer.sdp, "answer"};
  }
  WebRTCOfferResponse renegotiate(const std::string& offerSDP) override {
    std::lock_guard lock(mutex);
    if (offerInProgress) throw RtcSessionManagerError(RtcSessionManagerError::Code::offerInProgress);
    if (!hasPeer) throw RtcSessionManagerError(RtcSessionManagerError::Code::peerNotEstablished);
    return {"re-answer-to:" + offerSDP, "answer"};
  }
  void addCandidate(const ICECandidateRequest& candidate) override {
    std::lock_guard lock(mutex);
    (hasPeer ? appliedCandidates : heldCandidates).push_back(candidate.candidate);
  }
  CaptureTarget currentCaptureTarget() override {
    std::lock_guard lock(mutex);
    // Without a peer the reported target is the display, whatever `target` holds.
    return hasPeer ? target : CaptureTarget::display();
  }
  std::optional<CaptureTarget> previousCaptureTarget() override {
    std::lock_guard lock(mutex);
    return previous;
  }
  std::pair<std::int64_t, std::int64_t> setCaptureTarget(const CaptureTarget& newTarget) override {
    std::lock_guard lock(mutex);
    if (!hasPeer) throw RtcSessionManagerError(RtcSessionManagerError::Code::peerNotEstablished);
    target = newTarget;
    // Setting a target forgets any earlier peer's target, and the size returned is fixed at 1280
    // by 720.
    previous.reset();
    return {1280, 720};
  }
  void endSession(const Uuid& sessionID) override {
    std::lock_guard lock(mutex);
    endedSessions.push_back(sessionID);
    // Every ending is logged, but the peer drops only when its own session ends.
    if (peerSession == sessionID) hasPeer = false;
  }

  std::mutex mutex;
  bool hasPeer = false;
  std::optional<Uuid> peerSession;         // the session the peer was offered under
  std::vector<Uuid> endedSessions;         // every endSession, in order
  std::function<void()> duringNextOffer;   // runs inside the next applyOffer, before it answers
  bool offerInProgress = false;
  bool failNextOffer = false;
  CaptureTarget target = CaptureTarget::display();
  std::optional<CaptureTarget> previous;  // the replaced peer's target
  std::vector<PreferredRoute> routes;
  std::vector<std::string> heldCandidates;
  std::vector<std::string> appliedCandidates;
};

class FakeCaptureEngine final : public CaptureEngine {
 public:
  struct Call {
    std::int64_t width;
    std::int64_t quality;
    CaptureTarget target;
    std::uint32_t displayID;
  };

  void prewarm() override {}
  SnapshotFrame snapshot(std::int64_t width, std::int64_t quality, const CaptureTarget& captureTarget,
                         std::uint32_t displayID) override {
    std::lock_guard lock(mutex);
    // The call is recorded before the failure check, so failed snapshots also appear in `calls`.
    calls.push_back({width, quality, captureTarget, displayID});
    if (fail) throw CaptureEngineError(CaptureEngineError::Code::noScreenImage);
    return frame;
  }

  std::mutex mutex;
  bool fail = false;
  std::vector<Call> calls;
  SnapshotFrame frame;
};

/// Display 1 is the main display at the origin; display 2 lies to its right
/// from x = 1000 on.
class FakeDisplayManager final : public DisplayManager {
 public:
  std::uint32_t activeMainDisplayID() override { return 1; }
  // Decided by x alone: x = 999 gives display 1, x = 1000 gives display 2.
  std::uint32_t displayID(const DesktopRect& containing) override { return containing.x >= 1000 ? 2 : 1; }
  std::vector<DisplayInfo> activeDisplayInfos() override {
    return {{1, "Main", {0, 0, 1000, 800}, true, true}, {2, "Side", {1000, 0, 1000, 800}, false, false}};
  }
};

class FakeWindowBounds final : public WindowBoundsLookup {
 public:
  std::optional<DesktopRect> bounds(std::uint32_t windowID) override {
    auto it = windows.find(windowID);
    // An unknown window ID gives no bounds; tests fill `windows` to add some.
    if (it == windows.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::uint32_t, DesktopRect> windows;
};

class FakeWindowManager final : public WindowManager {
 public:
  // Every raise succeeds and is recorded in order.
  bool raiseWindow(std::uint32_t windowID) override {
    std::lock_guard lock(mutex);
    raised.push_back(windowID);
    return true;
  }
  std::vector<std::uint32_t> raisedWindows() {
    std::lock_guard lock(mutex);
    return raised;
  }

  std::mutex mutex;
  std::vector<std::uint32_t> raised;
};

class RecordingExecutor final : public CommandExecutor {
 public:
  // The stop token is ignored; a command counts as executed as soon as it is recorded.
  void execute(const ControlCommand& command, std::stop_token) override {
    std::lock_guard lock(mutex);
    executed.push_back(command);
  }
  std::vector<ControlCommand> snapshot() {
    std::lock_guard lock(mutex);
    return executed;
  }

  std::mutex mutex;
  std::vector<ControlCommand> executed;
};

class NullAudit final : public AuditWriter {
 public:
  // Every record is kept in order, so tests can inspect the audit trail.
  void append(const AuditRecord& record) override {
    std::lock_guard lock(mutex);
    records.push_back(record);
  }
  std::mutex mutex;
  std::vector<AuditRecord> records;
};

/// An open event socket that keeps what is sent to it.
class FakeWebSocket final : public WebSocket {
 public:
  void sendText(std::string text) override {
    std::lock_guard lock(mutex);
    // Text sent after close is dropped, as on a closed socket.
    if (closeCodeSent) return;
    frames.push_back(std::move(text));
  }
  void close(std::uint16_t code) override {
    std::function<void()> handler;
    {
      std::lock_guard lock(mutex);
      // Only the first close counts; the handler is taken under the lock and run outside it, at
      // most once.
      if (closeCodeSent) return;
      closeCodeSent = code;
      handler = std::exchange(closeHandler, nullptr);
    }
    if (handler) handler();
  }
  // A handler set after the socket has closed runs at once, outside the lock, so late registration
  // still sees the close.
  void setCloseHandler(std::function<void()> handler) override {
    {
      std::lock_guard lock(mutex);
      if (!closeCodeSent) {
        closeHandler = std::move(handler);
        return;
      }
    }
    handler();
  }
  void setTextHandler(std::function<void(std::string)> handler) override {
    std::lock_guard lock(mutex);
    textHandler = std::move(handler);
  }
  bool isOpen() const override {
    std::lock_guard lock(mutex);
    return !closeCodeSent;
  }
  std::vector<std::string> sent() {
    std::lock_guard lock(mutex);
    return frames;
  }
  std::optional<std::uint16_t> closedWith() {
    std::lock_guard lock(mutex);
    return closeCodeSent;
  }

  // Mutable so the const isOpen can lock it.
  mutable std::mutex mutex;
  std::vector<std::string> frames;
  std::optional<std::uint16_t> closeCodeSent;
  std::function<void()> closeHandler;
  std::function<void(std::string)> textHandler;
};

// Both are 64 hex characters. kLocalToken is the assistant's local token; kPin seeds the pin
// holder until a test replaces it.
inline const std::string kLocalToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
inline const std::string kPin = "aa11bb22cc33dd44ee55ff6600778899aa11bb22cc33dd44ee55ff6600778899";

/// Real pairing, state, queue and hub on a manual clock; fakes for the rest.
/// The queue's timers and processing loop run only when the test calls
/// scheduler.runReady() or scheduler.advance().
struct ApiHarness {
  TempFolder folder;
  ManualClock clock;
  ManualScheduler scheduler{clock};
  std::shared_ptr<NullAudit> audit = std::make_shared<NullAudit>();
  std::shared_ptr<AIEventHub> hub = std::make_shared<AIEventHub>();
  // The queue's timers and processing loop go on the manual scheduler, so they run only through
  // runReady() or advance().
  std::shared_ptr<CommandQueue> queue = CommandQueue::create(audit, hub, scheduler, clock, &scheduler);
  std::shared_ptr<RecordingExecutor> executor = std::make_shared<RecordingExecutor>();
  std::shared_ptr<PairingManager> pairing =
      std::make_shared<PairingManager>(folder.path() / "paired-devices.json", clock);
  std::shared_ptr<HostState> hostState = std::make_shared<HostState>(clock);
  std::shared_ptr<FakeRtcSessionManager> rtc = std::make_shared<FakeRtcSessionManager>();
  std::shared_ptr<FakeCaptureEngine> capture = std::make_shared<FakeCaptureEngine>();
  std::shared_ptr<FakeDisplayManager> displays = std::make_shared<FakeDisplayManager>();
  std::shared_ptr<FakeWindowManager> windows = std::make_shared<FakeWindowManager>();
  std::shared_ptr<FakeWindowBounds> windowBounds = std::make_shared<FakeWindowBounds>();
  std::shared_ptr<FakeAppCatalogue> apps = std::make_shared<FakeAppCatalogue>();
  std::shared_ptr<TLSPinHolder> pinHolder = std::make_shared<TLSPinHolder>(kPin);
  // Tests reset this to make the endpoint probe report no address.
  std::optional<NetworkInfo::PairingEndpointInventory> inventory =
      NetworkInfo::PairingEndpointInventory{"192.168.1.20", "192.168.1.20", std::nullopt, std::nullopt,
                                            PreferredRoute::lan};
  std::optional<std::string> networkHostName = "  workstation\n";
  // Used only for the harness routers; the end-to-end fixture builds its servers from its own
  // environment.
  AppEnvironment env{"127.0.0.1", 47910, "127.0.0.1", 47911, folder.path() / "logs"};

  // Each call builds a new HostServices, but every one holds the same shared objects, so routers
  // and tests see one state.
  HostServices services() {
    return HostServices{pairing, rtc,     capture,  queue,     hostState, hub,
                        windows, displays, pinHolder, "HW-ID-1", kLocalToken, apps};
  }
  ApiProbes probes() {
    ApiProbes p;
    // These lambdas capture this and read the members on each call, so later changes to inventory
    // or networkHostName take effect. A copied harness would still point at the old one.
    p.endpointInventory = [this] { return inventory; };
    p.computerName = [] { return std::optional<std::string>("Test Computer"); };
    p.networkHostName = [this] { return networkHostName; };
    p.userName = [] { return std::optional<std::string>("tester"); };
    p.windowBounds = windowBounds;
    p.clock = &clock;
    return p;
  }

  // lan and ai are default-built before this body despite being declared below it. The executor is
  // bound before any route can queue a command.
  ApiHarness() {
    queue->bindExecutor(executor);
    ApiServers::registerLanRoutes(lan, services(), probes());
    ApiServers::registerAiRoutes(ai, env, services(), probes());
  }

  Router lan;
  Router ai;
};

// The peer defaults to a LAN address; pass another, or nullopt, to test requests from elsewhere.
inline Response call(const Router& router, std::string method, std::string target, HeaderList headers = {},
                     std::string body = {}, std::optional<std::string> peer = "192.168.1.50") {
  Request request(std::move(method), std::move(target), std::move(headers), std::move(body), std::move(peer));
  return router.handle(request);
}

inline std::string reasonOf(const Response& response) {
  return Json::parse(response.body()).at("reason").get<std::string>();
}

inline std::optional<std::string> headerOf(const Response& response, std::string_view name) {
  // Names must match exactly, case included, and the first match wins.
  for (const auto& [key, value] : response.headers()) {
    if (key == name) return value;
  }
  return std::nullopt;
}

}  // namespace qmz::testing
