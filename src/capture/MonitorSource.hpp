#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "desktop/DesktopRect.hpp"

namespace qmz {

/// One monitor as the window system describes it.
struct MonitorRecord {
  std::uint32_t id = 0;      // stable identifier for the window system's life
  std::string productName;   // the panel's own name (from its EDID), empty when unknown
  DesktopRect bounds;        // in global coordinates
  bool isPrimary = false;    // the window system's primary monitor
  bool isActive = false;     // shows an image (its output is lit)
  bool isBuiltIn = false;    // a laptop or tablet panel

  friend bool operator==(const MonitorRecord&, const MonitorRecord&) = default;
};

/// Every monitor in the window system's order, and whether the whole screen
/// is blanked by power saving.
struct MonitorLayout {
  std::vector<MonitorRecord> monitors;
  bool screenAsleep = false;

  friend bool operator==(const MonitorLayout&, const MonitorLayout&) = default;
};

/// Reads the current monitor layout. Callable from any thread.
class MonitorSource {
 public:
  virtual ~MonitorSource() = default;

  /// The layout now; empty when it cannot be read.
  virtual MonitorLayout layout() = 0;
};

}  // namespace qmz
