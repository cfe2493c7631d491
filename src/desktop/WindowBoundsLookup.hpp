#pragma once

#include <cstdint>
#include <optional>

#include "desktop/DesktopRect.hpp"
#include "desktop/DesktopSpace.hpp"

namespace qmz {

/// Where a window is on the desktop, from the window system's own list.
class WindowBoundsLookup {
 public:
  virtual ~WindowBoundsLookup() = default;

  /// The window's bounds in global coordinates, or nothing when the window
  /// system does not list it. Callable from any thread.
  virtual std::optional<DesktopRect> bounds(std::uint32_t windowID) = 0;

  /// Where the pointer is, in the same space; nothing when unknown.
  virtual std::optional<DesktopPoint> pointer() { return std::nullopt; }

  /// Whether pointer input at the point (same space) reaches the window:
  /// it is the topmost window there. A lookup that knows no stacking order
  /// counts every point as the window's.
  virtual bool ownsPoint(std::uint32_t windowID, const DesktopPoint& point) {
    (void)windowID;
    (void)point;
    return true;
  }
};

}  // namespace qmz
