#pragma once

// The desktop-facing services of the host: input injection, windows,
// displays, snapshots, the WebRTC stream and the permission checks. The
// runtime makes each once, in its fixed order, through these factories; the
// X11 desktop provides them (system()), tests pass their own.

#include <functional>
#include <memory>

#include "protocol/CaptureTarget.hpp"

namespace qmz {

class AppCatalogue;
class CaptureEngine;
class CommandExecutor;
class CommandQueue;
class DisplayManager;
class PermissionManager;
class RtcSessionManager;
class WindowBoundsLookup;
class WindowManager;
class WindowRaising;

struct HostPlatform {
  /// The input injector: the command queue's executor (inside window-aware
  /// execution) and the stream's fast path.
  std::function<std::shared_ptr<CommandExecutor>()> makeInputInjector;
  /// Caches the main display and follows display changes from creation on.
  std::function<std::shared_ptr<DisplayManager>()> makeDisplayManager;
  /// The WebRTC session manager over the queue, the fast-path injector (may
  /// be null) and the display manager.
  std::function<std::shared_ptr<RtcSessionManager>(std::shared_ptr<CommandQueue> queue,
                                                   std::shared_ptr<CommandExecutor> fastPathInjector,
                                                   std::shared_ptr<DisplayManager> displays)>
      makeSessionManager;
  /// Snapshots, on the displays of `displays`.
  std::function<std::shared_ptr<CaptureEngine>(std::shared_ptr<DisplayManager> displays)> makeCaptureEngine;
  std::function<std::shared_ptr<WindowManager>()> makeWindowManager;
  /// Wraps `inner` so pointer coordinates are clamped to the captured window
  /// and the window is raised first; `captureTarget` asks for the target on
  /// every command.
  std::function<std::shared_ptr<CommandExecutor>(std::shared_ptr<CommandExecutor> inner,
                                                 std::shared_ptr<WindowRaising> windows,
                                                 std::function<CaptureTarget()> captureTarget)>
      makeWindowAwareExecutor;
  /// Screen-capture and input permission checks; made at once.
  std::function<std::shared_ptr<PermissionManager>()> makePermissionManager;
  /// Where a captured window is, for the display a snapshot is taken on.
  std::function<std::shared_ptr<WindowBoundsLookup>()> makeWindowBoundsLookup;
  /// Running and installed applications and their windows, for the device's
  /// application, window and resize routes.
  std::function<std::shared_ptr<AppCatalogue>()> makeAppCatalogue;

  /// The X11 desktop's services and the WebRTC stream (library
  /// qmz_host_platform, which links libwebrtc).
  static HostPlatform system();
};

}  // namespace qmz
