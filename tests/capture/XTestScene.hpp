#pragma once

// Plain-coloured X windows and pointer moves for the capture tests, on a
// connection of their own.

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "desktop/DesktopRect.hpp"

namespace qmz::testing {

/// Waits for something another process (the X server, the window manager)
/// does; true when it happened within `timeout`.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class XScene {
 public:
  XScene() : display_(XOpenDisplay(nullptr)) {
    if (!display_) throw std::runtime_error("no X display");
  }
  ~XScene() { XCloseDisplay(display_); }
  XScene(const XScene&) = delete;
  XScene& operator=(const XScene&) = delete;

  Display* display() const { return display_; }
  Window root() const { return DefaultRootWindow(display_); }

  /// A window filled with `rgb` (0xRRGGBB). Managed windows go through the
  /// window manager (which frames them); unmanaged ones sit exactly where
  /// asked. Returns once the window is shown.
  Window window(const DesktopRect& rect, std::uint32_t rgb, bool managed = true) {
    XSetWindowAttributes attributes{};
    attributes.background_pixel = rgb;  // TrueColor, 24 bits: the pixel is the colour
    attributes.override_redirect = managed ? False : True;
    const Window window = XCreateWindow(display_, root(), static_cast<int>(rect.x), static_cast<int>(rect.y),
                                        static_cast<unsigned>(rect.width), static_cast<unsigned>(rect.height), 0,
                                        CopyFromParent, InputOutput, CopyFromParent,
                                        CWBackPixel | CWOverrideRedirect, &attributes);
    XSizeHints hints{};
    hints.flags = USPosition | USSize | PPosition | PSize;
    hints.x = static_cast<int>(rect.x);
    hints.y = static_cast<int>(rect.y);
    hints.width = static_cast<int>(rect.width);
    hints.height = static_cast<int>(rect.height);
    XSetWMNormalHints(display_, window, &hints);
    XStoreName(display_, window, "qmz-capture-test");
    XMapRaised(display_, window);
    XSync(display_, False);
    // A window manager that has only just started may drop a map request:
    // ask again every half second until the window shows.
    auto remapAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    const bool shown = eventually([&] {
      XWindowAttributes now{};
      XGetWindowAttributes(display_, window, &now);
      if (now.map_state != IsViewable) {
        if (std::chrono::steady_clock::now() >= remapAt) {
          XMapRaised(display_, window);
          XSync(display_, False);
          remapAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        }
        return false;
      }
      if (!managed) return true;
      Window rootReturn = 0, parent = 0, *children = nullptr;
      unsigned count = 0;
      XQueryTree(display_, window, &rootReturn, &parent, &children, &count);
      if (children) XFree(children);
      return parent != root();  // framed by the window manager
    });
    if (!shown) throw std::runtime_error("test window never shown");
    return window;
  }

  /// The client area of `window` in root pixels.
  DesktopRect geometry(Window window) {
    XWindowAttributes attributes{};
    XGetWindowAttributes(display_, window, &attributes);
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(display_, window, root(), 0, 0, &x, &y, &child);
    return {static_cast<double>(x), static_cast<double>(y), static_cast<double>(attributes.width),
            static_cast<double>(attributes.height)};
  }

  /// Puts `window` below every other window.
  void lower(Window window) {
    XLowerWindow(display_, window);
    XSync(display_, False);
  }

  void destroy(Window window) {
    XDestroyWindow(display_, window);
    XSync(display_, False);
  }

  void movePointer(int x, int y) {
    XWarpPointer(display_, None, root(), 0, 0, 0, 0, x, y);
    XSync(display_, False);
  }

  unsigned long atom(const std::string& name) { return XInternAtom(display_, name.c_str(), True); }

 private:
  Display* display_;
};

}  // namespace qmz::testing
