#include "host/HostPlatform.hpp"

namespace qmz {

HostPlatform HostPlatform::system() {
  // The X11 backends of the desktop layer, the capture engine and the WebRTC
  // session manager are wired in here; a factory left empty means the host
  // runs without that service (its routes are not usable).
  return {};
}

}  // namespace qmz
