#include "capture/X11PermissionProbe.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "desktop/DesktopSpace.hpp"
#include "desktop/XConnection.hpp"

namespace qmz {

bool X11PermissionProbe::screenCapturePreflight() {
  try {
    XConnection connection(displayName_);
    XErrorTrap trap(connection);
    XImage* image = XGetImage(connection.display(), connection.rootWindow(), 0, 0, 1, 1, AllPlanes, ZPixmap);
    const bool read = image != nullptr && !trap.failedAfterSync();
    if (image) XDestroyImage(image);
    return read;
  } catch (const DesktopError&) {
    return false;
  }
}

bool X11PermissionProbe::fetchShareableContent() {
  try {
    XConnection connection(displayName_);
    XErrorTrap trap(connection);
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    const int status = XGetWindowProperty(connection.display(), connection.rootWindow(),
                                          static_cast<Atom>(connection.atom("_NET_CLIENT_LIST")), 0, 4096, False,
                                          XA_WINDOW, &type, &format, &count, &remaining, &data);
    if (data) XFree(data);
    readMonitors(connection);
    return status == Success && !trap.failedAfterSync();
  } catch (const DesktopError&) {
    return false;
  }
}

bool X11PermissionProbe::accessibilityTrusted() {
  try {
    XConnection connection(displayName_);
    return connection.hasExtension("XTEST");
  } catch (const DesktopError&) {
    return false;
  }
}

}  // namespace qmz
