#include "host/HostPlatform.hpp"

#include "capture/PermissionManager.hpp"
#include "capture/X11Capture.hpp"
#include "capture/X11DisplayManager.hpp"
#include "capture/X11PermissionProbe.hpp"

namespace qmz {

HostPlatform HostPlatform::system() {
  // The X11 backends of the desktop layer, the capture engine and the WebRTC
  // session manager are wired in here; a factory left empty means the host
  // runs without that service (its routes are not usable).
  HostPlatform platform;

  // One display manager for the host: the capture engine reads display
  // bounds from the same one the routes and the stream use.
  auto displays = std::make_shared<std::shared_ptr<DisplayManager>>();
  platform.makeDisplayManager = [displays]() -> std::shared_ptr<DisplayManager> {
    if (!*displays) *displays = std::make_shared<X11DisplayManager>();
    return *displays;
  };
  platform.makeCaptureEngine = [makeDisplays = platform.makeDisplayManager] {
    return makeX11CaptureEngine(makeDisplays());
  };
  platform.makePermissionManager = [] {
    return std::make_shared<PermissionManager>(std::make_shared<X11PermissionProbe>());
  };
  return platform;
}

}  // namespace qmz
