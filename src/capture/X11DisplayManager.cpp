#include "capture/X11DisplayManager.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>

#include "base/ThreadName.hpp"
#include "capture/X11MonitorSource.hpp"
#include "desktop/XConnection.hpp"

namespace qmz {

X11DisplayManager::X11DisplayManager(Options options)
    : options_(std::move(options)), source_(std::make_shared<X11MonitorSource>(options_.displayName)) {
  rules_ = std::make_unique<MonitorDisplayManager>(source_, options_.logLine);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::fputs("[DisplayManager] no wake pipe; displays are not watched\n", stderr);
    return;
  }
  wakeRead_ = fds[0];
  wakeWrite_ = fds[1];
  // The baseline is taken here, not on the watcher thread, so that a change
  // made right after construction is never mistaken for the starting layout.
  watcher_ = std::thread([this, known = source_->layout()]() mutable { watch(std::move(known)); });
}

X11DisplayManager::~X11DisplayManager() {
  if (watcher_.joinable()) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(wakeWrite_, &byte, 1);
    watcher_.join();
  }
  if (wakeRead_ >= 0) close(wakeRead_);
  if (wakeWrite_ >= 0) close(wakeWrite_);
}

void X11DisplayManager::watch(MonitorLayout known) {
  setCurrentThreadName("qmz.displays");
  // The watcher's own connection, only for the change events; the layout is
  // read through the source.
  std::unique_ptr<XConnection> events;
  try {
    events = std::make_unique<XConnection>(options_.displayName);
    int eventBase = 0;
    int errorBase = 0;
    if (XRRQueryExtension(events->display(), &eventBase, &errorBase)) {
      XRRSelectInput(events->display(), events->rootWindow(),
                     RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
      XFlush(events->display());
    }
  } catch (const DesktopError&) {
    events.reset();  // poll only
  }

  for (;;) {
    pollfd fds[2] = {{wakeRead_, POLLIN, 0}, {events ? ConnectionNumber(events->display()) : -1, POLLIN, 0}};
    const int ready = poll(fds, 2, static_cast<int>(options_.pollInterval.count()));
    if (ready < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) return;
    if (events) {
      // A server that went away: its connection is left alone from now on,
      // and the monitors are re-read on the poll (the source reconnects).
      if ((fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 || events->isBroken()) {
        events.reset();
      } else {
        while (XPending(events->display()) > 0) {
          XEvent event;
          XNextEvent(events->display(), &event);
        }
      }
    }
    MonitorLayout now = source_->layout();
    if (now == known) continue;
    known = std::move(now);
    rules_->handleReconfiguration();
  }
}

}  // namespace qmz
