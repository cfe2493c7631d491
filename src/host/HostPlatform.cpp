#include "host/HostPlatform.hpp"

#include "base/Clock.hpp"
#include "base/TimerScheduler.hpp"
#include "capture/PermissionManager.hpp"
#include "capture/X11Capture.hpp"
#include "capture/X11DisplayManager.hpp"
#include "capture/X11PermissionProbe.hpp"
#include "capture/X11ScreenGrabber.hpp"
#include "desktop/XConnection.hpp"
#include "streaming/RtcAdapter.hpp"
#include "streaming/ScreenVideoCapturer.hpp"
#include "streaming/WebRTCPeer.hpp"
#include "streaming/WebRTCSessionManager.hpp"

namespace qmz {

HostPlatform HostPlatform::system() {
  // Every service talks to the X server of $DISPLAY through connections of
  // its own; without a reachable server they answer as if nothing could be
  // captured or injected, and the permission lines at start say so.
  initializeXThreads();
  HostPlatform platform;
  platform.makeDisplayManager = [] { return std::make_shared<X11DisplayManager>(); };
  platform.makeCaptureEngine = [](std::shared_ptr<DisplayManager> displays) {
    return makeX11CaptureEngine(std::move(displays));
  };
  platform.makePermissionManager = [] {
    return std::make_shared<PermissionManager>(std::make_shared<X11PermissionProbe>());
  };
  platform.makeSessionManager = [](std::shared_ptr<CommandQueue> queue, std::shared_ptr<CommandExecutor> fastPath,
                                   std::shared_ptr<DisplayManager> displays) -> std::shared_ptr<RtcSessionManager> {
    WebRTCPeerServices services;
    services.engine = makeWebRtcEngine();
    services.queue = std::move(queue);
    services.fastPathInjector = std::move(fastPath);
    services.displayManager = displays;
    services.capturerFactory =
        ScreenVideoCapturer::factory(displays, [] { return std::make_unique<X11ScreenGrabber>(); });
    services.scheduler = std::make_shared<TimerScheduler>("qmz.rtc.timer");
    services.clock = std::shared_ptr<const Clock>(&SystemClock::shared(), [](const Clock*) {});
    services.transportConfiguration = [] { return WebRTCPeer::transportConfiguration(); };
    return std::make_shared<WebRTCSessionManager>(std::move(services));
  };
  // Input injection and window handling have no X11 backend in this build:
  // their factories stay empty (so does the stream's window-bounds lookup).
  return platform;
}

}  // namespace qmz
