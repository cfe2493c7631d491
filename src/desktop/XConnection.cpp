#include "desktop/XConnection.hpp"

#include <X11/Xlib.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

#include "base/LogText.hpp"

namespace qmz {

namespace {

thread_local XErrorTrap* innermostTrap = nullptr;

}  // namespace

struct XErrorRouting {
  static int handle(Display* display, XErrorEvent* event) {
    for (XErrorTrap* trap = innermostTrap; trap != nullptr; trap = trap->outer_) {
      if (trap->connection_.display() == display) {
        if (trap->errorCode_ == 0) trap->errorCode_ = event->error_code;
        return 0;
      }
    }
    char text[160] = {};
    XGetErrorText(display, event->error_code, text, sizeof text);
    std::fprintf(stderr, "[X11] request %d.%d failed: %s (resource 0x%lx)\n", event->request_code,
                 event->minor_code, escapeForLog(text).c_str(), event->resourceid);
    return 0;
  }
};

void initializeXThreads() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(&XErrorRouting::handle);
  });
}

XConnection::XConnection(const std::string& displayName) {
  static std::atomic<std::uint64_t> nextSerial{1};
  serial_ = nextSerial++;
  initializeXThreads();
  display_ = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
  if (display_ == nullptr) {
    std::string shown = displayName.empty() ? std::string("$DISPLAY") : displayName;
    throw DesktopError("cannot open X display " + shown);
  }
}

XConnection::~XConnection() {
  if (display_ != nullptr) XCloseDisplay(display_);
}

XConnection& XConnection::forThisThread(const std::string& displayName) {
  thread_local std::map<std::string, std::unique_ptr<XConnection>> connections;
  auto& slot = connections[displayName];
  if (slot && slot->isBroken()) {
    slot->display_ = nullptr;  // abandoned: see above
    slot.reset();
  }
  if (!slot) slot = std::make_unique<XConnection>(displayName);
  return *slot;
}

bool XConnection::isBroken() const {
  pollfd fd{ConnectionNumber(display_), POLLIN, 0};
  if (::poll(&fd, 1, 0) <= 0) return false;
  if (fd.revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
  char byte = 0;
  return ::recv(fd.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

unsigned long XConnection::rootWindow() const { return DefaultRootWindow(display_); }

unsigned long XConnection::atom(const std::string& name) {
  auto it = atoms_.find(name);
  if (it != atoms_.end()) return it->second;
  Atom value = XInternAtom(display_, name.c_str(), False);
  atoms_.emplace(name, value);
  return value;
}

std::vector<unsigned long> XConnection::longProperty(unsigned long window, const std::string& name,
                                                     unsigned long type, long maxLongs) {
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> values;
  if (XGetWindowProperty(display_, window, atom(name), 0, maxLongs, False, type, &actualType, &format, &count, &after,
                         &data) == Success &&
      data != nullptr && actualType == type && format == 32) {
    // Xlib hands format-32 items out as longs.
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    values.assign(items, items + count);
  }
  if (data != nullptr) XFree(data);
  return values;
}

bool XConnection::hasExtension(const char* name) const {
  int opcode = 0, event = 0, error = 0;
  return XQueryExtension(display_, name, &opcode, &event, &error) != 0;
}

void XConnection::sync() { XSync(display_, False); }

XErrorTrap::XErrorTrap(XConnection& connection) : connection_(connection), outer_(innermostTrap) {
  // Requests made before the trap must not report into it.
  XSync(connection_.display(), False);
  innermostTrap = this;
}

XErrorTrap::~XErrorTrap() {
  XSync(connection_.display(), False);
  innermostTrap = outer_;
}

bool XErrorTrap::failedAfterSync() {
  XSync(connection_.display(), False);
  return errorCode_ != 0;
}

}  // namespace qmz
