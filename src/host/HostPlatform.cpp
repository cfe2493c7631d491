#include "host/HostPlatform.hpp"

#include "capture/PermissionManager.hpp"
#include "capture/X11Capture.hpp"
#include "capture/X11DisplayManager.hpp"
#include "capture/X11PermissionProbe.hpp"
#include "desktop/XConnection.hpp"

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
  // Input injection, window handling and the WebRTC session manager have no
  // X11 backend in this build: their factories stay empty.
  return platform;
}

}  // namespace qmz
