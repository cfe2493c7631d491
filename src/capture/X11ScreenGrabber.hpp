#pragma once

#include <memory>
#include <string>

#include "capture/ScreenGrabber.hpp"

namespace qmz {

/// Grabs from an X server: display areas from the root window through a
/// shared-memory image kept per size (plain XGetImage when shared memory is
/// unavailable), windows from their off-screen contents, and the pointer
/// through XFixes. A grabbed window's top-level window is kept off screen
/// (automatic Composite redirection) from its first grab until
/// releaseWindows() or the grabber's end, so a window covered by others
/// still has its own pixels; nothing else is redirected, since a redirected
/// window costs the server a copy of everything it draws. What changed
/// since the last grab comes from DAMAGE and the pointer's position and
/// shape. Needs a 24- or 32-bit TrueColor screen. Use from one thread at a
/// time.
class X11ScreenGrabber final : public ScreenGrabber {
 public:
  /// Connects to `displayName` ($DISPLAY when empty). Throws DesktopError.
  explicit X11ScreenGrabber(const std::string& displayName = {});
  ~X11ScreenGrabber() override;
  X11ScreenGrabber(const X11ScreenGrabber&) = delete;
  X11ScreenGrabber& operator=(const X11ScreenGrabber&) = delete;

  GrabbedFrame grabDisplay(const DesktopRect& bounds, CursorStyle cursor) override;
  GrabbedFrame grabWindow(std::uint32_t windowID, CursorStyle cursor) override;
  bool changedSinceLastGrab() override;
  void releaseWindows() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;  // X state and buffers
};

}  // namespace qmz
