#pragma once

#include <cstdint>

namespace qmz {

/// Brings a window to the front so input lands in it. Window-targeted
/// execution raises the captured window through this before clicks,
/// shortcuts and text.
class WindowRaising {
 public:
  virtual ~WindowRaising() = default;

  /// Raises the window and gives it focus; returns when done. Problems are
  /// logged; the answer says whether the window ended up shown with the
  /// keyboard focus, so input aimed at it can land there.
  virtual bool raiseWindow(std::uint32_t windowID) = 0;
};

}  // namespace qmz
