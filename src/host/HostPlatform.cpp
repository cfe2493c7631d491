#include "host/HostPlatform.hpp"

#include "base/Clock.hpp"
#include "base/TimerScheduler.hpp"
#include "capture/PermissionManager.hpp"
#include "capture/X11Capture.hpp"
#include "capture/X11DisplayManager.hpp"
#include "capture/X11PermissionProbe.hpp"
#include "capture/X11ScreenGrabber.hpp"
#include "commands/InputInjector.hpp"
#include "commands/WindowAwareExecutor.hpp"
#include "desktop/X11Clipboard.hpp"
#include "desktop/X11AppCatalogue.hpp"
#include "desktop/X11EventPoster.hpp"
#include "desktop/WindowManagerTurn.hpp"
#include "desktop/X11Windows.hpp"
#include "desktop/XConnection.hpp"
#include "streaming/RtcAdapter.hpp"
#include "streaming/ScreenVideoCapturer.hpp"
#include "streaming/WebRTCPeer.hpp"
#include "streaming/WebRTCSessionManager.hpp"

namespace qmz {

namespace {

// How long a pointer command waits for the window manager to handle its
// press; a busy machine delays it far beyond a round trip.
constexpr auto kWindowManagerTurnLimit = std::chrono::seconds(3);

}  // namespace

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
    // Each peer puts pointer motion from its data channels through a bounded
    // buffer of its own (the oldest motion is dropped when injection falls
    // behind) in front of this injector.
    services.fastPathInjector = std::move(fastPath);
    services.displayManager = displays;
    services.windowBounds = std::make_shared<X11WindowBoundsLookup>();
    services.capturerFactory =
        ScreenVideoCapturer::factory(displays, [] { return std::make_unique<X11ScreenGrabber>(); });
    services.scheduler = std::make_shared<TimerScheduler>("qmz.rtc.timer");
    services.clock = std::shared_ptr<const Clock>(&SystemClock::shared(), [](const Clock*) {});
    services.transportConfiguration = [] { return WebRTCPeer::transportConfiguration(); };
    return std::make_shared<WebRTCSessionManager>(std::move(services));
  };
  platform.makeInputInjector = []() -> std::shared_ptr<CommandExecutor> {
    // The clipboard restoration runs on a timer thread of the injector's own,
    // kept alive as long as the injector.
    auto restoreTimer = std::make_shared<TimerScheduler>("qmz.paste");
    InputInjector::Options options;
    // The poster sends on the calling thread's connection, which the wait's
    // request follows.
    options.awaitWindowManager = [] { (void)awaitWindowManagerTurn({}, kWindowManagerTurnLimit); };
    auto* injector = new InputInjector(std::make_shared<X11EventPoster>(), std::make_shared<X11Clipboard>(),
                                       *restoreTimer, std::move(options));
    return std::shared_ptr<InputInjector>(injector, [restoreTimer](InputInjector* p) { delete p; });
  };
  platform.makeWindowManager = [] { return std::make_shared<X11WindowManager>(); };
  platform.makeWindowBoundsLookup = [] { return std::make_shared<X11WindowBoundsLookup>(); };
  platform.makeWindowAwareExecutor = [](std::shared_ptr<CommandExecutor> inner, std::shared_ptr<WindowRaising> windows,
                                        std::function<CaptureTarget()> captureTarget) -> std::shared_ptr<CommandExecutor> {
    auto bounds = std::make_shared<X11WindowBoundsLookup>();
    return std::make_shared<WindowAwareExecutor>(
        std::move(inner), std::move(windows), std::move(captureTarget),
        [bounds](std::uint32_t id) { return bounds->bounds(id); }, std::function<void(const std::string&)>{},
        [bounds] { return bounds->pointer(); },
        [bounds](std::uint32_t id, const DesktopPoint& point) { return bounds->ownsPoint(id, point); });
  };
  platform.makeAppCatalogue = [] { return std::make_shared<X11AppCatalogue>(); };
  return platform;
}

}  // namespace qmz
