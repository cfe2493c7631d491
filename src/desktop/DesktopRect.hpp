#pragma once

namespace qmz {

/// A rectangle in the desktop's global coordinates (points, origin top left).
struct DesktopRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  friend bool operator==(const DesktopRect&, const DesktopRect&) = default;
};

}  // namespace qmz
