#pragma once

// The host's two HTTP servers and every route they carry.
//
// The device server (HTTPS on the LAN) serves paired devices: pairing,
// session opening, and, under an open session, commands, snapshots,
// approvals, the event socket and WebRTC signalling. Every session route
// checks "x-session-id" first, before it reads a path parameter, a query item
// or the body. The assistant server (plain HTTP on loopback) serves local AI
// assistants and the host's own window; every route checks the local token
// first. Neither server logs request targets or query strings: the local
// token may travel in the query.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/Clock.hpp"
#include "base/SystemLog.hpp"
#include "http/HttpServer.hpp"
#include "http/Request.hpp"
#include "http/Response.hpp"
#include "http/Router.hpp"
#include "network/NetworkInfo.hpp"
#include "protocol/CommandVocabulary.hpp"
#include "protocol/ControlCommand.hpp"
#include "protocol/SessionRecords.hpp"
#include "runtime/AppEnvironment.hpp"
#include "runtime/HostServices.hpp"
#include "runtime/HostState.hpp"

namespace qmz {

class WindowBoundsLookup;
struct SnapshotFrame;

/// Waits `duration` on the monotonic clock, ending early when the request is
/// cancelled (its client left); true when the whole time passed.
bool pauseUnlessCancelled(std::chrono::milliseconds duration, const Request& request);

/// What the routes read from the machine rather than from the services.
/// The runtime uses system(); tests replace single entries.
struct ApiProbes {
  /// The endpoint inventory now, or nothing without a usable address. May
  /// block (reverse lookup of a VPN address).
  std::function<std::optional<NetworkInfo::PairingEndpointInventory>()> endpointInventory;
  /// The computer's name as shown to people.
  std::function<std::optional<std::string>()> computerName;
  /// The computer's network host name, untrimmed.
  std::function<std::optional<std::string>()> networkHostName;
  /// The login name of the user running the host.
  std::function<std::optional<std::string>()> userName;
  /// Where a captured window is, to pick the display a snapshot is taken
  /// on; without one the main display is used.
  std::shared_ptr<WindowBoundsLookup> windowBounds;
  /// "now" for new commands and events, and for the expiry of sessions that
  /// event sockets are bound to (use the host state's clock).
  const Clock* clock = &SystemClock::shared();
  /// Pairing attempts decided or waiting for their turn at once. Failed
  /// attempts are paced (about a second each), so without a bound a flood
  /// of wrong codes would tie up every worker thread of the device server.
  std::size_t maxConcurrentPairingAttempts = 2;
  /// Where the desktop routes write their log lines (subsystem
  /// "com.quillmere.host", categories "ActivateApp", "ResizeWindow",
  /// "TmuxSelectPane").
  LogWriter log = systemLogWriter("com.quillmere.host");
  /// The waits of the desktop routes (after a launch, between window-list
  /// fetches): true when the time passed, false when the request was
  /// cancelled first.
  std::function<bool(std::chrono::milliseconds, const Request&)> pause = pauseUnlessCancelled;
  /// The tmux programs tried, in this order.
  std::vector<std::string> tmuxCandidates = {"/opt/homebrew/bin/tmux", "/usr/local/bin/tmux", "/usr/bin/tmux"};

  /// The machine's own answers; no window-bounds lookup.
  static ApiProbes system();
};

/// Builders, registrars and request helpers of both servers.
class ApiServers {
 public:
  ApiServers() = delete;

  static constexpr double sessionLifetimeSeconds = 3600;
  static constexpr std::int64_t defaultSnapshotWidth = 1920;
  static constexpr std::int64_t defaultSnapshotQuality = 85;
  static constexpr double pairingQRSize = 512;

  // ---- servers -------------------------------------------------------------

  /// The device server on env's LAN host and port with TLS, every route
  /// registered, not started. Throws HttpServerError for a port out of range.
  static std::unique_ptr<HttpServer> makeLanApp(const AppEnvironment& env, const HostServices& services,
                                                std::shared_ptr<TlsServerContext> tlsConfiguration,
                                                ApiProbes probes = ApiProbes::system());
  /// The assistant server on env's AI host and port, plain HTTP, every route
  /// registered, not started.
  static std::unique_ptr<HttpServer> makeAiApp(const AppEnvironment& env, const HostServices& services,
                                               ApiProbes probes = ApiProbes::system());

  /// The device routes, in their fixed order. Event sockets opened through
  /// them are closed (1001) when the session they were opened under ends.
  static void registerLanRoutes(Router& router, const HostServices& services, const ApiProbes& probes);
  /// The assistant routes, in their fixed order.
  static void registerAiRoutes(Router& router, const AppEnvironment& env, const HostServices& services,
                               const ApiProbes& probes);

  // ---- access checks -------------------------------------------------------

  /// The UUID in "x-session-id", or ErrorAbort 401 "x-session-id header must
  /// be uuid".
  static Uuid extractSessionID(const Request& request);
  /// What a request without an active session is answered (status 401).
  static constexpr const char* kInactiveSessionReason = "x-session-id is required and must be active";
  /// The active session the request proves (identifier and peer address),
  /// or ErrorAbort 401 `kInactiveSessionReason`. A
  /// request that proves one vouches for its connection.
  static HostSession validatedSession(const Request& request, HostState& hostState);
  static Uuid validatedSessionID(const Request& request, HostState& hostState) {
    return validatedSession(request, hostState).id;
  }
  /// Passes when "x-qmz-local-token" (or, only without that header, the
  /// query item "local_token") equals the local token; compared in constant
  /// time. Otherwise ErrorAbort 401.
  static void validateLocalAIToken(const Request& request, const HostServices& services);

  // ---- shared request helpers ----------------------------------------------

  /// The path parameter "id" as a UUID (either case), or ErrorAbort 400 "id
  /// must be uuid".
  static Uuid parseCommandID(const Request& request);
  /// (width, quality) from the query: decimal integers with an optional sign,
  /// 1920 and 85 when missing or unreadable; no bounds applied.
  static std::pair<std::int64_t, std::int64_t> parseSnapshotQuery(const Request& request);
  /// The JPEG answer with its geometry headers in their fixed order.
  static Response snapshotResponse(const SnapshotFrame& frame);
  /// Everything a snapshot route does after its access check: query, choice
  /// of target and display, capture, answer.
  static Response snapshot(const Request& request, const HostServices& services, const ApiProbes& probes);
  /// "lan" or "tailscale" for the requesting device: its peer address, else
  /// the first "X-Forwarded-For" address, else "X-Client-Network-Hint".
  static PreferredRoute resolvePeerRoute(const Request& request);
  /// The host's addresses for the session-open answer, or nothing without a
  /// usable address.
  static std::optional<EndpointInventory> currentEndpointInventory(const ApiProbes& probes);

  /// A new command with the host's defaults: random id, priority 100, now.
  static ControlCommand makeCommand(CommandSource source, const CommandPayload& payload, bool dangerous,
                                    const Clock& clock);
  /// The "connected" event as one JSON text ("{}" should encoding fail).
  static std::string connectedEventText(const Clock& clock);

  // ---- shared registrars -----------------------------------------------------

  /// POST "/v1/qmz/commands/:id/<action>" answering the handler's result, or
  /// 404 "command not found" when it has none.
  using CommandDecisionHandler = std::function<std::optional<CommandResult>(const Request&)>;
  static void registerCommandDecisionRoute(Router& router, std::string_view action, CommandDecisionHandler handler);
  /// The WebSocket route "/v1/qmz/events" with the given upgrade handler.
  static void registerEventSocketRoute(Router& router, WebSocketUpgradeHandler handler);

 private:
  static void registerDeviceSessionRoutes(Router& router, const HostServices& services, const ApiProbes& probes);
  static void registerDeviceCommandRoutes(Router& router, const HostServices& services, const ApiProbes& probes);
  static void registerDeviceWebRTCRoutes(Router& router, const HostServices& services);

 public:
  // ---- desktop routes (device server, after the WebRTC routes) --------------

  /// True when `bundleID` is a well-formed bundle identifier:
  /// ^[a-zA-Z][a-zA-Z0-9\-_]*(\.[a-zA-Z0-9\-_]+)+$ over the whole text.
  static bool matchesBundleIDPattern(std::string_view bundleID);
  /// The window-list retry delays: the n-th retry waits the n-th one.
  static constexpr std::array<int, 5> windowRetryDelaysMs = {200, 300, 400, 500, 600};

  /// GET "/v1/session/running-apps": running regular applications, then the
  /// Dock's other installed applications, running Dock applications first in
  /// Dock order; each with its icon (rendered once per bundle identifier per
  /// process).
  static void registerRunningAppsRoute(Router& router, const HostServices& services, const ApiProbes& probes);
  /// POST "/v1/session/activate-app": activates a running application, or
  /// launches an installed one and answers 0.5 s after it started.
  static void registerActivateAppRoute(Router& router, const HostServices& services, const ApiProbes& probes);
  /// GET "/v1/session/windows" (query "bundle_id"): the visible windows;
  /// with "bundle_id", those of that application, fetched again up to five
  /// times while there are none.
  static void registerWindowsRoute(Router& router, const HostServices& services, const ApiProbes& probes);
  /// POST "/v1/session/capture-target": raises a window target (unless it was
  /// the previous peer's target), then switches the stream.
  static void registerCaptureTargetRoute(Router& router, const HostServices& services);
  /// GET "/v1/session/displays".
  static void registerDisplaysRoute(Router& router, const HostServices& services);
  /// POST "/v1/session/resize-window".
  static void registerResizeWindowRoute(Router& router, const HostServices& services, const ApiProbes& probes);
  /// POST "/v1/session/tmux-select-pane": moves tmux's focus to the pane on
  /// the left or right, or tells the device to switch applications instead.
  static void registerTmuxSelectPaneRoute(Router& router, const HostServices& services, const ApiProbes& probes);

  /// The first of `candidates` that is an executable file.
  static std::optional<std::string> findTmuxPath(const std::vector<std::string>& candidates);
  /// True when "<tmuxPath> list-sessions" exits with status 0. A tmux still
  /// running when `stop` is requested is killed: false.
  static bool checkTmuxSession(const std::string& tmuxPath, std::stop_token stop = {});
  /// Runs tmux with `arguments`; true when it exits with status 0 (false when
  /// `stop` came first; it is killed). Throws std::runtime_error when it
  /// cannot be started.
  static bool runTmuxCommand(const std::string& tmuxPath, const std::vector<std::string>& arguments,
                             std::stop_token stop = {});
};

}  // namespace qmz
