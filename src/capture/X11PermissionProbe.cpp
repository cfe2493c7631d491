/*
 * Runs three permission checks against an X server. Each check is a callback given to
 * onConnection, which serialises checks under a mutex on one connection opened on first use.
 * onConnection drops that connection when it breaks or throws, so the next check reconnects and a
 * restarted server is noticed.
 */
#include "capture/X11PermissionProbe.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "desktop/DesktopSpace.hpp"
#include "desktop/XConnection.hpp"

namespace qmz {

X11PermissionProbe::X11PermissionProbe(std::string displayName) : displayName_(std::move(displayName)) {}

X11PermissionProbe::~X11PermissionProbe() = default;

bool X11PermissionProbe::onConnection(const std::function<bool(XConnection&)>& check) {
  std::lock_guard lock(mutex_);
  try {
    // The checks come from several threads in turn: a connection whose
    // server went away during another thread's turn must not be touched
    // again (the call would wait for ever), only abandoned.
    if (connection_ && connection_->isBroken()) connection_.reset();
    if (!connection_) connection_ = std::make_unique<XConnection>(displayName_);
    // A check's answer is thrown away when the connection broke during it. A request that failed
    // for that reason says nothing about permission.
    const bool passed = check(*connection_);
    if (connection_->isBroken()) {
      connection_.reset();
      return false;
    }
    return passed;
  } catch (const DesktopError&) {
    // Failing to reach the server counts as a failed check.
    connection_.reset();
    return false;
  }
}

bool X11PermissionProbe::screenCapturePreflight() {
  return onConnection([](XConnection& connection) {
    XErrorTrap trap(connection);
    // A single pixel at the root's origin suffices. Both a null image and an error reported when
    // the trap syncs count as refusal.
    XImage* image = XGetImage(connection.display(), connection.rootWindow(), 0, 0, 1, 1, AllPlanes, ZPixmap);
    const bool read = image != nullptr && !trap.failedAfterSync();
    if (image) XDestroyImage(image);
    return read;
  });
}

bool X11PermissionProbe::fetchShareableContent() {
  return onConnection([](XConnection& connection) {
    XErrorTrap trap(connection);
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    // Asks for up to 4096 window IDs from the window manager's client list. Only the call's status
    // matters, so the data is freed unread.
    const int status = XGetWindowProperty(connection.display(), connection.rootWindow(),
                                          static_cast<Atom>(connection.atom("_NET_CLIENT_LIST")), 0, 4096, False,
                                          XA_WINDOW, &type, &format, &count, &remaining, &data);
    if (data) XFree(data);
    // Called before the trap syncs, so errors raised by its requests on this connection also fail
    // the check.
    readMonitors(connection);
    return status == Success && !trap.failedAfterSync();
  });
}

bool X11PermissionProbe::accessibilityTrusted() {
  // Input permission is judged solely by the server offering XTEST.
  return onConnection([](XConnection& connection) { return connection.hasExtension("XTEST"); });
}

}  // namespace qmz
