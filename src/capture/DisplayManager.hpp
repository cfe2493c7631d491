#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/DesktopRect.hpp"

namespace qmz {

/// The active displays and which one is the main display. Thread-safe: the
/// cached main display is read under the manager's own lock.
class DisplayManager {
 public:
  struct DisplayInfo {
    std::uint32_t id = 0;
    std::string name;
    DesktopRect bounds;   // in global coordinates
    bool isMain = false;  // the manager's current main display
    bool isBuiltIn = false;
  };

  virtual ~DisplayManager() = default;

  /// The cached identifier of the active main display.
  virtual std::uint32_t activeMainDisplayID() = 0;

  /// The active display whose bounds overlap `rect` with the largest area;
  /// the main display when none overlaps.
  virtual std::uint32_t displayID(const DesktopRect& containing) = 0;

  /// One entry per active display, in the system's order.
  virtual std::vector<DisplayInfo> activeDisplayInfos() = 0;

  /// The bounds of the active display `displayID`; nothing when no active
  /// display has that identifier.
  std::optional<DesktopRect> activeDisplayBounds(std::uint32_t displayID) {
    for (const DisplayInfo& info : activeDisplayInfos()) {
      if (info.id == displayID) return info.bounds;
    }
    return std::nullopt;
  }
};

}  // namespace qmz
