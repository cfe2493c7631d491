// The device server's window and display routes: the window list, the
// stream's capture target, the display list, window resizing and the tmux
// pane switch.

#include <cmath>
#include <stdexcept>

#include "api/ApiServers.hpp"
#include "base/LogText.hpp"
#include "base/ProcessRunner.hpp"
#include "commands/CommandQueue.hpp"
#include "capture/DisplayManager.hpp"
#include "desktop/AppCatalogue.hpp"
#include "desktop/WindowManager.hpp"
#include "http/ErrorAbort.hpp"
#include "protocol/DesktopRecords.hpp"
#include "streaming/RtcSessionManager.hpp"

namespace qmz {

namespace {

constexpr double kMinListedWindowWidth = 120;
constexpr double kMinListedWindowHeight = 80;
constexpr std::int64_t kMaxWindowSide = 32767;  // the largest size an X window can have
// A tmux command that has not ended by then is killed and counts as failed,
// so a hung tmux cannot hold a request (and its worker) for good.
constexpr auto kTmuxDeadline = std::chrono::seconds(10);

template <typename T>
T& require(const std::shared_ptr<T>& service, const char* name) {
  if (!service) throw std::runtime_error(std::string("no ") + name + " on this host");
  return *service;
}

/// Each value truncated toward zero.
WindowBounds boundsOf(const DesktopRect& rect) {
  return WindowBounds{static_cast<std::int64_t>(rect.x), static_cast<std::int64_t>(rect.y),
                      static_cast<std::int64_t>(rect.width), static_cast<std::int64_t>(rect.height)};
}

/// The window and display lists go out as plain "application/json", without
/// the charset the other answers name.
template <typename T>
Response listAnswer(const std::vector<T>& list) {
  return Response(HttpStatus::ok, "application/json", encodeJson(list));
}

bool isWhole(double value) { return std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < 1e15; }

}  // namespace

void ApiServers::registerWindowsRoute(Router& router, const HostServices& services, const ApiProbes& probes) {
  auto pause = probes.pause;
  router.get("/v1/session/windows", [services, pause](const Request& request) {
    validatedSession(request, *services.hostState);
    const std::optional<std::string> bundleID = request.query("bundle_id");
    if (bundleID && !matchesBundleIDPattern(*bundleID)) {
      throwError(HttpStatus::badRequest, "bundle_id format is invalid", "invalid_bundle_id");
    }
    AppCatalogue& apps = require(services.apps, "application catalogue");
    // A window of an application that was just launched or activated may
    // take a moment to appear: a filtered list is fetched again a few times.
    const std::size_t retries = bundleID ? windowRetryDelaysMs.size() : 0;
    for (std::size_t attempt = 0;; ++attempt) {
      std::vector<WindowInfo> windows;
      for (const ShareableWindow& window : apps.shareableWindows()) {
        // Whatever process the window names (none, or one of another
        // machine): the user sees it, and it can be captured and driven.
        if (!window.onScreen || window.layer != 0) continue;
        if (bundleID && window.ownerBundleID != *bundleID) continue;
        if (window.frame.width < kMinListedWindowWidth || window.frame.height < kMinListedWindowHeight) continue;
        if (!bundleID && (!window.title || window.title->empty())) continue;
        windows.push_back(WindowInfo{window.id, window.ownerBundleID, window.title, boundsOf(window.frame)});
      }
      if (!windows.empty() || attempt == retries) return listAnswer(windows);
      const int delay = windowRetryDelaysMs[attempt];
      writeLogLine("[Windows] retry " + std::to_string(attempt + 1) + "/" + std::to_string(retries) + " for " +
                         escapeForLog(*bundleID) + " (delay: " + std::to_string(delay) + "ms)");
      if (!pause(std::chrono::milliseconds(delay), request)) throw std::runtime_error("window list wait cancelled");
    }
  });
}

void ApiServers::registerCaptureTargetRoute(Router& router, const HostServices& services) {
  router.post("/v1/session/capture-target", [services](const Request& request) -> Response {
    const HostSession session = validatedSession(request, *services.hostState);
    const auto body = request.decodeBody<SetCaptureTargetRequest>();
    require(services.rtc, "stream");
    const RouteHandler change = [services, target = body.target](const Request&) -> Response {
      RtcSessionManager& rtc = *services.rtc;
      if (auto windowID = target.windowID()) {
        // The previous peer's window is already where the device left it;
        // any other window is brought to the front before it is captured.
        const auto previous = rtc.previousCaptureTarget();
        if (!(previous && *previous == target) && services.windowManager) {
          // Capturing does not need the focus: a window that cannot be shown
          // is told of when a command is aimed at it.
          (void)services.windowManager->raiseWindow(*windowID);
        }
      }
      const auto [width, height] = rtc.setCaptureTarget(target);
      return Response::json(SetCaptureTargetResponse{target, width, height});
    };
    if (!services.queue) return Router::invoke(change, request);
    // Window-mode commands aim at the capture target of the moment they run:
    // the change takes its turn among the session's commands, so the
    // keystrokes and clicks sent while the device showed the previous target
    // reach that one, those sent after it the new one, and no raise takes
    // the focus from a text being typed. The request holds no worker while
    // it waits: a text into a stopped program can keep it for long.
    const Request::LaterAnswer answer = request.answerLater();
    services.queue->enqueueStep(
        session.id, [change, answer, copy = request](bool reached) {
          if (reached) {
            answer(Router::invoke(change, copy));
            return;
          }
          // The session ended (the host's stop ends it too) before its turn:
          // answered as a request of an ended session is.
          answer(Response::error(HttpStatus::unauthorized, kInactiveSessionReason));
        });
    return Response();
  });
}

void ApiServers::registerDisplaysRoute(Router& router, const HostServices& services) {
  router.get("/v1/session/displays", [services](const Request& request) {
    validatedSession(request, *services.hostState);
    std::vector<DisplayInfoResponse> displays;
    for (const auto& display : require(services.displayManager, "display manager").activeDisplayInfos()) {
      displays.push_back(DisplayInfoResponse{display.id, display.name, boundsOf(display.bounds), display.isMain,
                                             display.isBuiltIn});
    }
    return listAnswer(displays);
  });
}

void ApiServers::registerResizeWindowRoute(Router& router, const HostServices& services, const ApiProbes& probes) {
  const SystemLogger log(probes.log, "ResizeWindow");
  router.post("/v1/session/resize-window", [services, log](const Request& request) {
    validatedSession(request, *services.hostState);
    const auto body = request.decodeBody<ResizeWindowRequest>();
    AppCatalogue& apps = require(services.apps, "application catalogue");
    log.info("resize windowID=" + std::to_string(body.windowID) + " to " + std::to_string(body.width) + "x" +
             std::to_string(body.height));
    auto failed = [] { throwError(HttpStatus::internalServerError, "failed to resize window", "resize_failed"); };
    if (!apps.isManagedWindow(body.windowID)) {
      log.error("AX ウィンドウ特定失敗 windowID=" + std::to_string(body.windowID));
      failed();
    }
    if (body.width < 1 || body.height < 1 || body.width > kMaxWindowSide || body.height > kMaxWindowSide) {
      log.error("AXValueCreate 失敗");  // no window can have that size
      failed();
    }
    const int result = apps.resizeWindow(body.windowID, body.width, body.height);
    log.info("kAXSizeAttribute result=" + std::to_string(result));
    if (result != 0) failed();
    const auto frame = apps.windowFrame(body.windowID);
    if (frame && isWhole(frame->x) && isWhole(frame->y) && isWhole(frame->width) && isWhole(frame->height)) {
      return ResizeWindowResponse{body.windowID, boundsOf(*frame)};
    }
    return ResizeWindowResponse{body.windowID, WindowBounds{0, 0, body.width, body.height}};
  });
}

std::optional<std::string> ApiServers::findTmuxPath(const std::vector<std::string>& candidates) {
  for (const auto& candidate : candidates) {
    if (ProcessRunner::isExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

bool ApiServers::checkTmuxSession(const std::string& tmuxPath, std::stop_token stop) {
  return ProcessRunner::run(tmuxPath, {"list-sessions"}, {.timeout = kTmuxDeadline, .stop = std::move(stop)})
      .succeeded();
}

bool ApiServers::runTmuxCommand(const std::string& tmuxPath, const std::vector<std::string>& arguments,
                                std::stop_token stop) {
  const ProcessRun run = ProcessRunner::run(tmuxPath, arguments, {.timeout = kTmuxDeadline, .stop = std::move(stop)});
  if (run.outcome == ProcessRun::Outcome::failedToStart) throw std::runtime_error("cannot start " + tmuxPath);
  return run.succeeded();
}

void ApiServers::registerTmuxSelectPaneRoute(Router& router, const HostServices& services, const ApiProbes& probes) {
  const SystemLogger log(probes.log, "TmuxSelectPane");
  router.post("/v1/session/tmux-select-pane", [services, log, candidates = probes.tmuxCandidates](const Request& request) {
    validatedSession(request, *services.hostState);
    const auto body = request.decodeBody<TmuxSelectPaneRequest>();
    const auto tmux = findTmuxPath(candidates);
    if (!tmux) {
      log.info("tmux not found");
      return TmuxSelectPaneResponse{false, true};
    }
    if (!checkTmuxSession(*tmux, services.stopping)) {
      log.info("no tmux session");
      return TmuxSelectPaneResponse{false, true};
    }
    const std::string flag = body.direction == TmuxPaneDirection::left ? "-L" : "-R";
    log.info("tmux select-pane " + flag);
    const bool switched = runTmuxCommand(*tmux, {"select-pane", flag}, services.stopping);
    return TmuxSelectPaneResponse{switched, !switched};
  });
}

}  // namespace qmz
