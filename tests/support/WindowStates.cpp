/*
 * Reads and changes EWMH window state and finds widgets inside foreign windows, opening a fresh
 * XConnection for every call. hasState scans the window's _NET_WM_STATE atoms. addState sends the
 * add request to the root window so the window manager applies it, then polls hasState every 10 ms
 * until the state shows or the timeout passes. lowestLeafIn walks the window tree and returns the
 * centre of the viewable leaf whose origin lies lowest.
 */
#include "support/WindowStates.hpp"

#include <thread>
#include <vector>

#include "desktop/XConnection.hpp"

// Last: Xlib's macros would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace qmz::testing {

bool hasState(unsigned long window, const char* state) {
  XConnection connection;
  const unsigned long wanted = connection.atom(state);
  for (unsigned long atom : connection.longProperty(window, "_NET_WM_STATE", XA_ATOM)) {
    if (atom == wanted) return true;
  }
  return false;
}

bool addState(unsigned long window, const char* state, std::chrono::milliseconds timeout) {
  {
    XConnection connection;
    XEvent message{};
    message.xclient.type = ClientMessage;
    message.xclient.window = window;
    message.xclient.message_type = connection.atom("_NET_WM_STATE");
    message.xclient.format = 32;
    message.xclient.data.l[0] = 1;  // add
    message.xclient.data.l[1] = static_cast<long>(connection.atom(state));
    message.xclient.data.l[3] = 2;  // from a pager, as the window menu's own choice is
    XSendEvent(connection.display(), connection.rootWindow(), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &message);
    // Flushes the request and waits for the server, so it is delivered before the connection is
    // destroyed.
    XSync(connection.display(), False);
  }
  for (const auto deadline = std::chrono::steady_clock::now() + timeout; !hasState(window, state);) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::optional<DesktopPoint> lowestLeafIn(unsigned long window) {
  XConnection connection;
  Display* display = connection.display();
  std::optional<DesktopPoint> lowest;
  int lowestY = -1;
  std::vector<Window> pending{window};
  while (!pending.empty()) {
    const Window current = pending.back();
    pending.pop_back();
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, current, &root, &parent, &children, &count) == 0) continue;
    for (unsigned i = 0; i < count; ++i) pending.push_back(children[i]);
    if (children) XFree(children);
    XWindowAttributes attributes{};
    // Only childless, viewable windows other than the start window count; attributes are fetched
    // only once a window is known to be a leaf.
    if (count > 0 || current == window || XGetWindowAttributes(display, current, &attributes) == 0 ||
        attributes.map_state != IsViewable) {
      continue;
    }
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(display, current, connection.rootWindow(), 0, 0, &x, &y, &child);
    // lowestY starts at -1, so a leaf whose origin has a negative y is never chosen, and an equal
    // y keeps the leaf found first. A leaf at (100,500) sized 80x30 gives the centre (140,515),
    // using integer halves.
    if (y > lowestY) {
      lowestY = y;
      lowest = DesktopPoint{double(x + attributes.width / 2), double(y + attributes.height / 2)};
    }
  }
  return lowest;
}

}  // namespace qmz::testing
