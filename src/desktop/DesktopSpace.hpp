#pragma once

#include <string>
#include <vector>

#include "desktop/DesktopRect.hpp"

namespace qmz {

class XConnection;

/// A point in some coordinate space (see the function that hands it out).
struct DesktopPoint {
  double x = 0;
  double y = 0;

  friend bool operator==(const DesktopPoint&, const DesktopPoint&) = default;
};

/// One monitor as the X server describes it (RandR monitors), in root
/// window pixels.
struct XMonitor {
  std::string name;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool primary = false;
};

/// The one conversion between X root window pixels and the host's global
/// display space: points, origin at the primary monitor's top-left corner,
/// y downward. On X11 a point is one pixel (scale 1.0); the scale is a
/// parameter so that the rules for a scaled desktop can be exercised too.
///
///   root = origin + point × scale        point = (root − origin) / scale
class DesktopSpace {
 public:
  /// `originX`/`originY`: the primary monitor's top-left corner in root pixels.
  explicit DesktopSpace(double originX = 0, double originY = 0, double scale = 1.0);

  /// The space of the connected server: origin at its primary monitor (the
  /// first monitor when none is marked primary, the root's corner when the
  /// server lists none), scale 1.0.
  static DesktopSpace ofServer(XConnection& connection);

  DesktopPoint toRoot(DesktopPoint point) const;
  DesktopPoint fromRoot(DesktopPoint root) const;
  DesktopRect toRoot(const DesktopRect& rect) const;
  DesktopRect fromRoot(const DesktopRect& root) const;

  double originX() const { return originX_; }
  double originY() const { return originY_; }
  double scale() const { return scale_; }

 private:
  double originX_;  // primary monitor's left edge, root pixels
  double originY_;  // primary monitor's top edge, root pixels
  double scale_;    // pixels per point
};

/// The server's monitors in its own order (RandR 1.5 monitor list). Empty
/// when the server has no RandR.
std::vector<XMonitor> readMonitors(XConnection& connection);

}  // namespace qmz
