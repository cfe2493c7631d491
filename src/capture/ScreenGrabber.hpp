#pragma once

#include <cstdint>
#include <exception>

#include "capture/BgraImage.hpp"
#include "desktop/DesktopRect.hpp"

namespace qmz {

/// Which pointer image a grab draws in when the pointer lies inside the
/// grabbed area.
enum class CursorStyle {
  none,     // no pointer
  arrow,    // the plain arrow, whatever shape the pointer has
  current,  // the pointer's current shape
};

/// One grabbed image and what it shows.
struct GrabbedFrame {
  /// The pixels; valid until the next grab on the same grabber.
  BgraImage image;
  /// The grabbed area in global coordinates: the display's bounds, or the
  /// window's frame for a window grab. One pixel per point.
  DesktopRect rect;
  /// Whether the pointer was drawn into the image.
  bool cursorDrawn = false;
};

/// Why a grab produced no image.
class ScreenGrabberError : public std::exception {
 public:
  enum class Code {
    noImage,         // the window system gave no pixels for the area
    windowNotFound,  // no such window
    windowHidden,    // the window exists but is not shown (minimised, on another workspace)
    connectionLost,  // the window system went away; this grabber grabs nothing more
  };

  explicit ScreenGrabberError(Code code) : code_(code) {}
  Code code() const { return code_; }
  const char* what() const noexcept override {
    switch (code_) {
      case Code::noImage: return "screen grab gave no image";
      case Code::windowNotFound: return "window not found";
      case Code::windowHidden: return "window not shown";
      case Code::connectionLost: return "window system connection lost";
    }
    return "screen grab failed";
  }

 private:
  Code code_;
};

/// Grabs raw pixels of a display area or of one window, for snapshots and
/// for the video stream. A grabber belongs to one thread at a time (it holds
/// that thread's window-system connection and reusable buffers); make one per
/// capturing thread.
class ScreenGrabber {
 public:
  virtual ~ScreenGrabber() = default;

  /// The area `bounds` (global coordinates, normally one display's bounds)
  /// with the pointer drawn in `cursor` style when it lies inside the area.
  /// Throws ScreenGrabberError::noImage when the area cannot be read (for
  /// instance when it lies outside the screen), connectionLost (here and in
  /// every grab) once the window system is gone.
  virtual GrabbedFrame grabDisplay(const DesktopRect& bounds, CursorStyle cursor) = 0;

  /// The content of one top-level window, even while other windows cover it.
  /// Throws ScreenGrabberError::windowNotFound when the window does not
  /// exist, windowHidden when it exists but is not shown (minimised, on
  /// another workspace), noImage when its pixels cannot be read.
  virtual GrabbedFrame grabWindow(std::uint32_t windowID, CursorStyle cursor) = 0;

  /// Whether what the last grab read, or the pointer over it, may look
  /// different now. True when the grabber cannot tell, and after a failed
  /// grab; a caller that repeats the same grab may skip it while false.
  virtual bool changedSinceLastGrab() { return true; }

  /// Gives up whatever the grabber keeps the window system doing for window
  /// grabs (off-screen copies of windows); the next window grab sets it up
  /// again.
  virtual void releaseWindows() {}
};

}  // namespace qmz
