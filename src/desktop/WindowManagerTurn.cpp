#include "desktop/WindowManagerTurn.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <algorithm>
#include <exception>

#include "desktop/XConnection.hpp"

namespace qmz {

namespace {

struct MarkerProperty {
  Window marker;
};

Bool isMarkerProperty(Display*, XEvent* event, XPointer argument) {
  const auto* wanted = reinterpret_cast<const MarkerProperty*>(argument);
  return event->type == PropertyNotify && event->xproperty.window == wanted->marker ? True : False;
}

}  // namespace

unsigned long requestWindowManagerMarker(XConnection& x) {
  Display* display = x.display();
  // Never mapped: the manager only estimates its frame.
  const Window marker = XCreateSimpleWindow(display, x.rootWindow(), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(display, marker, PropertyChangeMask);
  XEvent request{};
  request.xclient.type = ClientMessage;
  request.xclient.window = marker;
  request.xclient.message_type = x.atom("_NET_REQUEST_FRAME_EXTENTS");
  request.xclient.format = 32;
  XSendEvent(display, x.rootWindow(), False, SubstructureRedirectMask | SubstructureNotifyMask, &request);
  return marker;
}

ManagerTurn awaitWindowManagerTurn(const std::string& displayName, std::chrono::milliseconds limit) {
  try {
    XConnection& x = XConnection::forThisThread(displayName);
    if (x.isBroken()) return ManagerTurn::late;
    Display* display = x.display();
    const auto supported = x.longProperty(x.rootWindow(), "_NET_SUPPORTED", XA_ATOM, 65536);
    if (std::find(supported.begin(), supported.end(), x.atom("_NET_REQUEST_FRAME_EXTENTS")) == supported.end()) {
      return ManagerTurn::noManager;
    }
    XErrorTrap trap(x);
    const Window marker = requestWindowManagerMarker(x);
    struct MarkerGone {
      Display* display;
      Window marker;
      ~MarkerGone() { XDestroyWindow(display, marker); XFlush(display); }
    } gone{display, marker};
    XFlush(display);
    MarkerProperty wanted{marker};
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      XEvent event;
      // Only the marker's event is taken; others stay queued for their reader.
      if (XCheckIfEvent(display, &event, &isMarkerProperty, reinterpret_cast<XPointer>(&wanted))) {
        return ManagerTurn::taken;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || x.isBroken()) return ManagerTurn::late;
      pollfd ready{ConnectionNumber(display), POLLIN, 0};
      ::poll(&ready, 1, static_cast<int>(std::min<long long>(left.count(), 50)));
    }
  } catch (const std::exception&) {
    return ManagerTurn::late;
  }
}

}  // namespace qmz
