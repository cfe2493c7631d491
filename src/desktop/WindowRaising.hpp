#pragma once

#include <cstdint>

namespace qmz {

/// Brings a window to the front so input lands in it. Window-targeted
/// execution raises the captured window through this before clicks,
/// shortcuts and text.
class WindowRaising {
 public:
  virtual ~WindowRaising() = default;

  /// Raises the window and gives it focus; returns when done. Reports no
  /// failure: problems are only logged.
  virtual void raiseWindow(std::uint32_t windowID) = 0;
};

}  // namespace qmz
