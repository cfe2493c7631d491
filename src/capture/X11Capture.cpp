/*
 * Assembles an X11 snapshot engine from a grabber factory and a permission probe on the same X
 * display.
 */
#include "capture/X11Capture.hpp"

#include "capture/SnapshotEngine.hpp"
#include "capture/X11PermissionProbe.hpp"
#include "capture/X11ScreenGrabber.hpp"

namespace qmz {

std::shared_ptr<CaptureEngine> makeX11CaptureEngine(std::shared_ptr<DisplayManager> displays,
                                                    std::string displayName) {
  // The warm-up closure holds the probe, so it lives as long as the engine; the fetch's result is
  // ignored.
  auto probe = std::make_shared<X11PermissionProbe>(displayName);
  return std::make_shared<SnapshotEngine>(
      [displayName]() -> std::unique_ptr<ScreenGrabber> { return std::make_unique<X11ScreenGrabber>(displayName); },
      std::move(displays), [probe] { probe->fetchShareableContent(); });
}

}  // namespace qmz
