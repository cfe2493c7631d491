#include "desktop/ClientPings.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <algorithm>
#include <random>

namespace qmz {

using SteadyClock = std::chrono::steady_clock;

ClientPings::ClientPings(const std::string& displayName) : connection_(displayName) {
  Display* display = connection_.display();
  wmProtocols_ = connection_.atom("WM_PROTOCOLS");
  wmPing_ = connection_.atom("_NET_WM_PING");
  tag_ = connection_.atom("QMZ_TYPING_PING");
  XSelectInput(display, connection_.rootWindow(), SubstructureNotifyMask);
  XSync(display, False);
  // The window manager sees the answers too and matches them to its own
  // pings by this number: ours start far from its small counters.
  serial_ = 0x80000000u | static_cast<std::uint32_t>(std::random_device{}() & 0x0FFF0000u);
}

ClientPing ClientPings::pingFocusedClient() {
  const unsigned long answerer = focusedAnswerer();
  return answerer != 0 ? send(answerer) : ClientPing{};
}

/// The top-level window that has the keyboard focus, when it answers pings;
/// 0 otherwise.
unsigned long ClientPings::focusedAnswerer() {
  Display* display = connection_.display();
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  if (focus == None || focus == PointerRoot) return 0;
  if (auto it = answerers_.find(focus); it != answerers_.end()) return it->second;
  if (answerers_.size() > 64) answerers_.clear();
  unsigned long answerer = 0;
  XErrorTrap trap(connection_);  // the window may close while we look
  // Toolkits give the focus to a child of their top-level window.
  for (Window window = focus; window != 0 && window != connection_.rootWindow();) {
    Atom* protocols = nullptr;
    int count = 0;
    if (XGetWMProtocols(display, window, &protocols, &count) != 0) {
      const bool pings = std::find(protocols, protocols + count, static_cast<Atom>(wmPing_)) != protocols + count;
      XFree(protocols);
      if (pings) answerer = window;
      break;
    }
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int childCount = 0;
    if (XQueryTree(display, window, &root, &parent, &children, &childCount) == 0) break;
    if (children != nullptr) XFree(children);
    window = parent;
  }
  if (trap.failedAfterSync()) answerer = 0;
  answerers_[focus] = answerer;
  return answerer;
}

/// Sends a ping to `window`; what to wait for.
ClientPing ClientPings::send(unsigned long window) {
  XClientMessageEvent message{};
  message.type = ClientMessage;
  message.window = window;
  message.message_type = wmProtocols_;
  message.format = 32;
  message.data.l[0] = static_cast<long>(wmPing_);
  message.data.l[1] = static_cast<long>(++serial_);
  message.data.l[2] = static_cast<long>(window);
  message.data.l[3] = static_cast<long>(tag_);
  XErrorTrap trap(connection_);
  XSendEvent(connection_.display(), window, False, NoEventMask, reinterpret_cast<XEvent*>(&message));
  XFlush(connection_.display());
  return {window, serial_};
}

bool ClientPings::answered(const ClientPing& ping) {
  takeAnswers();
  auto it = answered_.find(ping.window);
  return it != answered_.end() && it->second >= ping.serial;
}

void ClientPings::await(const ClientPing& ping, SteadyClock::time_point deadline, const std::stop_token& stop) {
  while (!answered(ping) && usable() && !stop.stop_requested()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return;
    pollfd fd{ConnectionNumber(connection_.display()), POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
  }
}

/// Takes the answers that came.
void ClientPings::takeAnswers() {
  Display* display = connection_.display();
  if (!usable()) return;
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type != ClientMessage) continue;
    const XClientMessageEvent& message = event.xclient;
    if (message.message_type != wmProtocols_ || message.format != 32 ||
        static_cast<unsigned long>(message.data.l[0]) != wmPing_ ||
        static_cast<unsigned long>(message.data.l[3]) != tag_) {
      continue;
    }
    // A client answers its pings in order: this one answers the earlier ones too.
    auto& latest = answered_[static_cast<unsigned long>(message.data.l[2])];
    latest = std::max(latest, static_cast<std::uint32_t>(message.data.l[1]));
  }
}

}  // namespace qmz
