/*
 * Converts between X root window pixels and the points of the global display space, and reads the
 * RandR monitor list that fixes the origin. ofServer asks readMonitors for the monitors and puts
 * the origin at the primary one, else at the first. The rectangle conversions convert the corner
 * as a point and only scale the size, so the two directions undo each other for one space.
 */
#include "desktop/DesktopSpace.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include "desktop/XConnection.hpp"

namespace qmz {

DesktopSpace::DesktopSpace(double originX, double originY, double scale)
    : originX_(originX), originY_(originY), scale_(scale > 0 ? scale : 1.0) {}

DesktopSpace DesktopSpace::ofServer(XConnection& connection) {
  auto monitors = readMonitors(connection);
  for (const auto& monitor : monitors) {
    if (monitor.primary) return DesktopSpace(monitor.x, monitor.y);
  }
  if (!monitors.empty()) return DesktopSpace(monitors.front().x, monitors.front().y);
  return DesktopSpace();
}

DesktopPoint DesktopSpace::toRoot(DesktopPoint point) const {
  // With origin (1920, 0) and scale 2, the point (10, 5) lands at root (1940, 10), and fromRoot
  // maps that back to (10, 5).
  return {originX_ + point.x * scale_, originY_ + point.y * scale_};
}

DesktopPoint DesktopSpace::fromRoot(DesktopPoint root) const {
  return {(root.x - originX_) / scale_, (root.y - originY_) / scale_};
}

DesktopRect DesktopSpace::toRoot(const DesktopRect& rect) const {
  auto corner = toRoot(DesktopPoint{rect.x, rect.y});
  return {corner.x, corner.y, rect.width * scale_, rect.height * scale_};
}

DesktopRect DesktopSpace::fromRoot(const DesktopRect& root) const {
  auto corner = fromRoot(DesktopPoint{root.x, root.y});
  return {corner.x, corner.y, root.width / scale_, root.height / scale_};
}

std::vector<XMonitor> readMonitors(XConnection& connection) {
  std::vector<XMonitor> result;
  Display* display = connection.display();
  int event = 0, error = 0;
  // Without RandR the list stays empty, and ofServer then falls back to origin (0, 0).
  if (!XRRQueryExtension(display, &event, &error)) return result;
  int count = 0;
  // True asks the server for its active monitors only.
  XRRMonitorInfo* monitors = XRRGetMonitors(display, connection.rootWindow(), True, &count);
  if (monitors == nullptr) return result;
  for (int i = 0; i < count; ++i) {
    XMonitor monitor;
    // The atom's name is copied into the string before XFree releases Xlib's buffer; a name Xlib
    // cannot give leaves it empty.
    if (char* name = XGetAtomName(display, monitors[i].name)) {
      monitor.name = name;
      XFree(name);
    }
    monitor.x = monitors[i].x;
    monitor.y = monitors[i].y;
    monitor.width = monitors[i].width;
    monitor.height = monitors[i].height;
    monitor.primary = monitors[i].primary != 0;
    result.push_back(std::move(monitor));
  }
  XRRFreeMonitors(monitors);
  return result;
}

}  // namespace qmz
