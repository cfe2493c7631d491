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
};

}  // namespace qmz
