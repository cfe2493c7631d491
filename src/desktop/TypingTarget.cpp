#include "desktop/TypingTarget.hpp"

#include <X11/Xlib.h>

#include "desktop/XConnection.hpp"

namespace qmz {

TypingTarget::TypingTarget(XConnection& connection) : connection_(connection) {
  wmState_ = connection_.atom("WM_STATE");
  // The focus caught moving is asked after again.
  target_ = focusedTopLevel();
  for (int tries = 0; target_ == kGone && tries < 3; ++tries) target_ = focusedTopLevel();
}

/// The client window (marked WM_STATE by the window manager) holding the
/// focus window, else the root's child holding it (no window manager, or
/// one of its own windows); the focus itself for None, PointerRoot or the
/// root, where keys go to the window under the pointer. `kGone` when the
/// window went while we looked: the focus is moving.
unsigned long TypingTarget::focusedTopLevel() {
  Display* display = connection_.display();
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  const Window root = connection_.rootWindow();
  if (focus == None || focus == PointerRoot || focus == root) return focus;
  if (focus == lastFocus_) return lastTopLevel_;
  XErrorTrap trap(connection_);
  Window topLevel = kGone;
  for (Window window = focus; window != 0;) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, wmState_, 0, 0, False, AnyPropertyType, &type, &format, &items, &after,
                           &data) != Success) {
      break;
    }
    if (data != nullptr) XFree(data);
    if (type != None) {
      topLevel = window;
      break;
    }
    const Window parent = connection_.parentOf(window);
    if (parent == root || parent == 0) {
      topLevel = window;
      break;
    }
    window = parent;
  }
  if (trap.failedAfterSync()) return kGone;
  lastFocus_ = focus;
  lastTopLevel_ = topLevel;
  return topLevel;
}

}  // namespace qmz
