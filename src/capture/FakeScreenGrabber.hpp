/*
 * Stands in for a real grabber in tests. Each call is first appended to displayGrabs or
 * windowGrabs, even when it then throws. Display grabs fill the bounds with displayColor and throw
 * noImage when either side is below 1. Window grabs look the ID up in windows and throw
 * windowNotFound when it is absent. The returned image points into a member buffer, so it stays
 * valid only until the next grab.
 */
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "capture/ScreenGrabber.hpp"

namespace qmz {

/// A grabber over made-up pixels, for tests: every display grab gives a
/// solid image the size of the bounds; windows are listed by hand.
class FakeScreenGrabber final : public ScreenGrabber {
 public:
  struct Window {
    DesktopRect frame;
    std::uint32_t color = 0xFF336699;  // 0xAARRGGBB
  };

  GrabbedFrame grabDisplay(const DesktopRect& bounds, CursorStyle cursor) override {
    displayGrabs.push_back({bounds, cursor});
    if (bounds.width < 1 || bounds.height < 1) throw ScreenGrabberError(ScreenGrabberError::Code::noImage);
    return fill(bounds, displayColor);
  }

  GrabbedFrame grabWindow(std::uint32_t windowID, CursorStyle cursor) override {
    windowGrabs.push_back({windowID, cursor});
    auto it = windows.find(windowID);
    if (it == windows.end()) throw ScreenGrabberError(ScreenGrabberError::Code::windowNotFound);
    return fill(it->second.frame, it->second.color);
  }

  struct DisplayGrab {
    DesktopRect bounds;
    CursorStyle cursor;
  };
  struct WindowGrab {
    std::uint32_t windowID;
    CursorStyle cursor;
  };

  std::uint32_t displayColor = 0xFF204080;
  std::map<std::uint32_t, Window> windows;
  std::vector<DisplayGrab> displayGrabs;
  std::vector<WindowGrab> windowGrabs;

 private:
  GrabbedFrame fill(const DesktopRect& rect, std::uint32_t color) {
    const int width = static_cast<int>(rect.width);
    const int height = static_cast<int>(rect.height);
    // A 3 × 2 rect gives 6 copies of one 32-bit color at a stride of 12 bytes; on a little-endian
    // host each pixel lies in memory as B, G, R, A.
    pixels_.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), color);
    GrabbedFrame frame;
    frame.image = BgraImage{reinterpret_cast<std::uint8_t*>(pixels_.data()), width, height, width * 4};
    frame.rect = rect;
    return frame;
  }

  std::vector<std::uint32_t> pixels_;  // the last grabbed image
};

}  // namespace qmz
