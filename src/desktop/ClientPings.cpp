#include "desktop/ClientPings.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <random>
#include <vector>

#include "desktop/ProcessWaits.hpp"

namespace qmz {

using SteadyClock = std::chrono::steady_clock;

namespace {

/// Bounds every per-window record: windows beyond it are forgotten (a
/// forgotten answer leaves its strokes unread, the safe side).
constexpr std::size_t kMaxWindows = 256;

/// How often a wait for a client that answers by waiting for input looks at
/// its process.
constexpr int kProcessLookMs = 2;

/// How long a client's process is looked at to tell whether its waits can
/// be seen: on a loaded machine a client just woken (its window new, the
/// focus just given) may wait this long for a processor before it sleeps.
constexpr std::chrono::milliseconds kVisibilityLook{1000};

template <typename Map>
void makeRoom(Map& map, unsigned long window) {
  if (map.size() >= kMaxWindows && !map.contains(window)) map.clear();
}

/// The latest ping number handed out in this process: numbers only grow,
/// so an answer heard on one connection never covers a later ping.
std::atomic<std::uint32_t>& lastSerial() {
  // The window manager sees the answers too and matches them to its own
  // pings by this number: ours start far from its small counters.
  static std::atomic<std::uint32_t> serial{0x80000000u |
                                           static_cast<std::uint32_t>(std::random_device{}() & 0x0FFF0000u)};
  return serial;
}

}  // namespace

ClientPings::ClientPings(const std::string& displayName) : connection_(displayName) {
  Display* display = connection_.display();
  wmProtocols_ = connection_.atom("WM_PROTOCOLS");
  wmPing_ = connection_.atom("_NET_WM_PING");
  tag_ = connection_.atom("QMZ_TYPING_PING");
  XSelectInput(display, connection_.rootWindow(), SubstructureNotifyMask | StructureNotifyMask);
  XSync(display, False);
}

ClientPing ClientPings::pingFocusedClient() {
  const unsigned long answerer = focusedAnswerer();
  return answerer != 0 ? send(answerer) : ClientPing{};
}

/// The top-level window that has the keyboard focus, when it can answer;
/// 0 otherwise.
unsigned long ClientPings::focusedAnswerer() {
  takeAnswers();  // windows gone since are forgotten
  Display* display = connection_.display();
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  if (focus == None || focus == PointerRoot) return 0;
  if (auto it = answerers_.find(focus); it != answerers_.end()) return it->second;
  unsigned long answerer = 0;
  long watchedProcess = 0;
  bool untold = false;  // its process could not tell yet whether its waits show
  XErrorTrap trap(connection_);  // the window may close while we look
  // Toolkits give the focus to a child of their top-level window.
  for (Window window = focus; window != 0 && window != connection_.rootWindow();) {
    Atom* protocols = nullptr;
    int count = 0;
    if (XGetWMProtocols(display, window, &protocols, &count) != 0) {
      const bool pings = std::find(protocols, protocols + count, static_cast<Atom>(wmPing_)) != protocols + count;
      XFree(protocols);
      if (pings) {
        answerer = window;
      } else if (const std::optional<long> process = watchableProcess(window); !process) {
        untold = true;
      } else if (*process != 0) {
        answerer = window;
        watchedProcess = *process;
      }
      break;
    }
    window = connection_.parentOf(window);
  }
  // Told when they go: the number may be another window's after.
  for (Window watched : {focus, static_cast<Window>(answerer)}) {
    if (watched != 0 && watched != connection_.rootWindow()) XSelectInput(display, watched, StructureNotifyMask);
  }
  if (trap.failedAfterSync()) return 0;  // gone already: asked again next time
  // Cannot say for now, and asked again next time: remembered, a moment's
  // doubt would make the client one that cannot say for its window's life.
  if (untold) return 0;
  makeRoom(answerers_, focus);
  answerers_[focus] = answerer;
  for (Window watched : {focus, static_cast<Window>(answerer)}) {
    if (watched == 0) continue;
    makeRoom(tracked_, watched);
    tracked_.insert(watched);
  }
  if (watchedProcess != 0) {
    makeRoom(watched_, answerer);
    watched_[answerer] = watchedProcess;
  }
  return answerer;
}

/// The process of `window`'s client when it runs on this machine, is not
/// this process and its waits can be seen; 0 otherwise; nothing when its
/// process could not tell yet.
std::optional<long> ClientPings::watchableProcess(unsigned long window) {
  const auto pid = connection_.longProperty(window, "_NET_WM_PID", XA_CARDINAL, 1);
  if (pid.empty() || pid.front() == 0 || static_cast<long>(pid.front()) == static_cast<long>(::getpid())) return 0;
  XTextProperty machine{};
  if (XGetWMClientMachine(connection_.display(), window, &machine) == 0 || machine.value == nullptr) return 0;
  const std::string name(reinterpret_cast<const char*>(machine.value), machine.nitems);
  XFree(machine.value);
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || name != host) return 0;
  const long process = static_cast<long>(pid.front());
  switch (processWaitsVisibility(process, kVisibilityLook)) {
    case ProcessWaitsVisibility::visible:
      return process;
    case ProcessWaitsVisibility::hidden:
      return 0;
    case ProcessWaitsVisibility::unknown:
      break;
  }
  return std::nullopt;
}

/// Sends a ping to `window`; what to wait for.
ClientPing ClientPings::send(unsigned long window) {
  const std::uint32_t serial = ++lastSerial();
  makeRoom(sent_, window);
  if (watched_.contains(window)) {
    // A round trip begun after the strokes were sent: the server has handed
    // their events to the client's connection before it answers, so the
    // client waiting for input from now on has read them.
    XSync(connection_.display(), False);
    sent_[window] = {serial, SteadyClock::now()};
    return {window, serial};
  }
  XClientMessageEvent message{};
  message.type = ClientMessage;
  message.window = window;
  message.message_type = wmProtocols_;
  message.format = 32;
  message.data.l[0] = static_cast<long>(wmPing_);
  message.data.l[1] = static_cast<long>(serial);
  message.data.l[2] = static_cast<long>(window);
  message.data.l[3] = static_cast<long>(tag_);
  XErrorTrap trap(connection_);
  XSendEvent(connection_.display(), window, False, NoEventMask, reinterpret_cast<XEvent*>(&message));
  XFlush(connection_.display());
  sent_[window] = {serial, SteadyClock::now()};
  return {window, serial};
}

bool ClientPings::read(const ClientPing& ping) {
  if (ping.window == 0) return false;  // a client that cannot say
  takeAnswers();
  // A window heard of on an earlier connection: gone meanwhile, or heard of from now on.
  if (!tracked_.contains(ping.window) && !track(ping.window)) forget(ping.window);
  auto it = answered_.find(ping.window);
  return it != answered_.end() && it->second >= ping.serial;
}

/// Hears of `window`'s destruction from now on; false when it is gone already.
bool ClientPings::track(unsigned long window) {
  XErrorTrap trap(connection_);
  XSelectInput(connection_.display(), window, StructureNotifyMask);
  if (trap.failedAfterSync()) return false;
  makeRoom(tracked_, window);
  tracked_.insert(window);
  return true;
}

void ClientPings::await(const ClientPing& ping, SteadyClock::time_point deadline, const std::stop_token& stop) {
  while (!read(ping) && usable() && !stop.stop_requested()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return;
    pollfd fd{ConnectionNumber(connection_.display()), POLLIN, 0};
    const long long step = watched_.contains(ping.window) ? kProcessLookMs : 100;
    ::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), step)));
  }
}

bool ClientPings::awaitingAnswer(std::chrono::milliseconds within) {
  takeAnswers();
  const auto now = SteadyClock::now();
  for (const auto& [window, sent] : sent_) {
    if (now - sent.at >= within) continue;
    auto it = answered_.find(window);
    if (it == answered_.end() || it->second < sent.serial) return true;
  }
  return false;
}

/// Takes the answers that came, and forgets the windows that went.
void ClientPings::takeAnswers() {
  Display* display = connection_.display();
  if (!usable()) return;
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    // Only a window looked at or pinged here can have strokes to cover; the
    // many others that come and go (menus, frames, each tap's marker window)
    // would crowd the answers out of the bounded records.
    if (event.type == DestroyNotify && (tracked_.contains(event.xdestroywindow.window) ||
                                        sent_.contains(event.xdestroywindow.window))) {
      forget(event.xdestroywindow.window);
    }
    if (event.type != ClientMessage) continue;
    const XClientMessageEvent& message = event.xclient;
    if (message.message_type != wmProtocols_ || message.format != 32 ||
        static_cast<unsigned long>(message.data.l[0]) != wmPing_ ||
        static_cast<unsigned long>(message.data.l[3]) != tag_) {
      continue;
    }
    const auto window = static_cast<unsigned long>(message.data.l[2]);
    // Pinged on this connection, and not gone since.
    if (!sent_.contains(window)) continue;
    // A client answers its pings in order: this one answers the earlier ones too.
    makeRoom(answered_, window);
    auto& latest = answered_[window];
    latest = std::max(latest, static_cast<std::uint32_t>(message.data.l[1]));
  }
  // The clients that answer by waiting for input: each one looked at only
  // while a ping to it awaits its answer.
  std::vector<unsigned long> gone;
  for (const auto& [window, process] : watched_) {
    auto sent = sent_.find(window);
    if (sent == sent_.end()) continue;
    auto it = answered_.find(window);
    if (it != answered_.end() && it->second >= sent->second.serial) continue;
    const ProcessLook first = lookAtProcess(process);
    if (first.activity == ProcessActivity::gone) {
      gone.push_back(window);
      continue;
    }
    if (first.activity != ProcessActivity::waitingForInput) continue;
    // A client blocked on a reply (as when it fetches the changed keyboard
    // map for the key it is reading) waits in the same calls as an idle
    // one. Two round trips give the server the time to answer any request
    // it has; a client that had one woke for the answer by the second look.
    XSync(display, False);
    XSync(display, False);
    const ProcessLook second = lookAtProcess(process);
    if (second.activity == ProcessActivity::waitingForInput && second.switches == first.switches) {
      makeRoom(answered_, window);
      answered_[window] = sent->second.serial;
    }
  }
  for (unsigned long window : gone) forget(window);
}

void ClientPings::forget(unsigned long window) {
  // A window that is gone reads nothing more: every ping sent to it so far
  // counts as read. A new window given its number later gets later pings.
  makeRoom(answered_, window);
  answered_[window] = lastSerial().load();
  sent_.erase(window);
  tracked_.erase(window);
  watched_.erase(window);
  std::erase_if(answerers_, [&](const auto& entry) { return entry.first == window || entry.second == window; });
}

}  // namespace qmz
