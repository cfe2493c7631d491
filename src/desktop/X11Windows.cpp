#include "desktop/X11Windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/LogText.hpp"
#include "desktop/DesktopSpace.hpp"
#include "desktop/WindowManagerTurn.hpp"
#include "desktop/XConnection.hpp"

namespace qmz {

namespace {

/// The CARDINAL/WINDOW values of a 32-bit property, nothing when it is
/// absent or empty or the window is gone.
std::optional<std::vector<unsigned long>> readLongs(XConnection& connection, Window window, const char* name,
                                                   Atom type) {
  XErrorTrap trap(connection);
  std::vector<unsigned long> values = connection.longProperty(window, name, type);
  if (trap.failedAfterSync() || values.empty()) return std::nullopt;
  return values;
}

std::optional<std::int32_t> windowPid(XConnection& connection, Window window) {
  auto values = readLongs(connection, window, "_NET_WM_PID", XA_CARDINAL);
  if (!values || values->empty() || (*values)[0] == 0 || (*values)[0] > 0x7fffffff) return std::nullopt;
  return static_cast<std::int32_t>((*values)[0]);
}

/// The host the window's process runs on (WM_CLIENT_MACHINE), empty when
/// the window names none.
std::string windowMachine(XConnection& connection, Window window) {
  XErrorTrap trap(connection);
  XTextProperty property{};
  std::string machine;
  if (XGetWMClientMachine(connection.display(), window, &property) != 0 && property.value != nullptr) {
    machine.assign(reinterpret_cast<const char*>(property.value), property.nitems);
  }
  if (property.value != nullptr) XFree(property.value);
  trap.failedAfterSync();
  return machine;
}

/// Whether two windows belong to one application: the same process on the
/// same machine. A window that names no process belongs with itself only.
bool sameApplication(XConnection& connection, Window one, Window other) {
  if (one == other) return true;
  const auto pid = windowPid(connection, one);
  return pid && pid == windowPid(connection, other) &&
         windowMachine(connection, one) == windowMachine(connection, other);
}

bool hasState(XConnection& connection, Window window, const char* state) {
  auto states = readLongs(connection, window, "_NET_WM_STATE", XA_ATOM);
  const Atom wanted = connection.atom(state);
  return states && std::find(states->begin(), states->end(), wanted) != states->end();
}

std::string pidText(const std::optional<std::int32_t>& pid) { return pid ? std::to_string(*pid) : "none"; }

std::string format(const char* pattern, auto... values) {
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, pattern, values...);
  return buffer;
}

/// True when nothing the window manager could stack below `window` lies
/// above it: the first window above it in the stacking order that is not a
/// dock or kept above everything is `window` itself. Without a stacking
/// order, the active window stands for the top.
bool isOnTop(XConnection& connection, Window window) {
  auto stacking = readLongs(connection, connection.rootWindow(), "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
  if (!stacking) {
    auto active = readLongs(connection, connection.rootWindow(), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    return active && (*active)[0] == window;
  }
  const Atom dock = connection.atom("_NET_WM_WINDOW_TYPE_DOCK");
  const Atom above = connection.atom("_NET_WM_STATE_ABOVE");
  for (auto it = stacking->rbegin(); it != stacking->rend(); ++it) {
    if (*it == window) return true;
    auto types = readLongs(connection, *it, "_NET_WM_WINDOW_TYPE", XA_ATOM);
    auto states = readLongs(connection, *it, "_NET_WM_STATE", XA_ATOM);
    const bool staysAbove = (types && std::find(types->begin(), types->end(), dock) != types->end()) ||
                            (states && std::find(states->begin(), states->end(), above) != states->end());
    if (!staysAbove) return false;
  }
  return false;
}

/// Whether the window and every window around it are mapped: shown on the
/// current desktop, not minimised.
bool isViewable(XConnection& connection, Window window) {
  XErrorTrap trap(connection);
  XWindowAttributes attributes{};
  const Status ok = XGetWindowAttributes(connection.display(), window, &attributes);
  return !trap.failedAfterSync() && ok != 0 && attributes.map_state == IsViewable;
}

/// Viewable and not rolled up into its title bar: a shaded window stays
/// mapped and may keep the focus, but its frame covers none of it, so input
/// aimed into it lands on whatever lies behind.
bool isShown(XConnection& connection, Window window) {
  return isViewable(connection, window) && !hasState(connection, window, "_NET_WM_STATE_SHADED");
}

/// Whether the keyboard focus is on the window or one of its children.
bool holdsFocus(XConnection& connection, Window window) {
  Display* display = connection.display();
  XErrorTrap trap(connection);
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  for (int depth = 0; focus != None && focus != PointerRoot && depth < 64; ++depth) {
    if (focus == window) return true;
    if (focus == connection.rootWindow()) return false;
    const Window parent = connection.parentOf(focus);
    if (parent == 0 || trap.failedAfterSync()) return false;
    focus = parent;
  }
  return false;
}

XConnection* connectionFor(const std::string& displayName) {
  try {
    return &XConnection::forThisThread(displayName);
  } catch (const DesktopError&) {
    return nullptr;
  }
}

}  // namespace

std::optional<DesktopRect> X11WindowBoundsLookup::bounds(std::uint32_t windowID) {
  XConnection* connection = connectionFor(options_.displayName);
  if (connection == nullptr || windowID == 0) return std::nullopt;
  // With a window manager, only the windows it manages are shareable: its
  // own frames, menus and other helper windows are not.
  if (auto clients = readLongs(*connection, connection->rootWindow(), "_NET_CLIENT_LIST", XA_WINDOW)) {
    if (std::find(clients->begin(), clients->end(), windowID) == clients->end()) return std::nullopt;
  }
  Display* display = connection->display();
  XWindowAttributes attributes{};
  int rootX = 0, rootY = 0;
  {
    XErrorTrap trap(*connection);
    Status ok = XGetWindowAttributes(display, windowID, &attributes);
    Window child = 0;
    if (ok) XTranslateCoordinates(display, windowID, connection->rootWindow(), 0, 0, &rootX, &rootY, &child);
    if (!ok || trap.failedAfterSync()) return std::nullopt;
  }
  // The client area only: that is what a window grab reads, so the stream's
  // size, the pointer clamp and the picture all describe the same pixels.
  DesktopRect root{double(rootX), double(rootY), double(attributes.width), double(attributes.height)};
  auto space = DesktopSpace::ofServer(*connection);
  return DesktopSpace(space.originX(), space.originY(), options_.scale).fromRoot(root);
}

std::optional<DesktopPoint> X11WindowBoundsLookup::pointer() {
  XConnection* connection = connectionFor(options_.displayName);
  if (connection == nullptr) return std::nullopt;
  Window root = None, child = None;
  int rootX = 0, rootY = 0, x = 0, y = 0;
  unsigned mask = 0;
  {
    XErrorTrap trap(*connection);
    const Bool sameScreen = XQueryPointer(connection->display(), connection->rootWindow(), &root, &child, &rootX,
                                          &rootY, &x, &y, &mask);
    if (!sameScreen || trap.failedAfterSync()) return std::nullopt;
  }
  auto space = DesktopSpace::ofServer(*connection);
  return DesktopSpace(space.originX(), space.originY(), options_.scale)
      .fromRoot(DesktopPoint{double(rootX), double(rootY)});
}

bool X11WindowBoundsLookup::ownsPoint(std::uint32_t windowID, const DesktopPoint& point) {
  XConnection* connection = connectionFor(options_.displayName);
  if (connection == nullptr || windowID == 0) return false;
  auto server = DesktopSpace::ofServer(*connection);
  const DesktopPoint root =
      DesktopSpace(server.originX(), server.originY(), options_.scale).toRoot(point);
  const int x = static_cast<int>(std::floor(root.x));
  const int y = static_cast<int>(std::floor(root.y));
  Display* display = connection->display();
  XErrorTrap trap(*connection);
  // Down from the root through the topmost mapped child at the point, as the
  // server picks the window a press goes to.
  Window within = connection->rootWindow();
  for (int depth = 0; depth < 64; ++depth) {
    int childX = 0, childY = 0;
    Window child = None;
    // A window that went meanwhile fails the request (the trap takes the error).
    if (!XTranslateCoordinates(display, connection->rootWindow(), within, x, y, &childX, &childY, &child)) {
      return false;
    }
    if (child == None) return false;
    if (child == windowID) return true;
    within = child;
  }
  return false;
}

X11WindowManager::X11WindowManager(Options options) : options_(std::move(options)) {
  if (!options_.log) options_.log = &X11WindowManager::defaultLog;
  if (!options_.sleep) options_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

void X11WindowManager::defaultLog(LogLevel level, const std::string& line) {
  if (level == LogLevel::debug && std::getenv("QMZ_LOG_DEBUG") == nullptr) return;
  writeLogLine("[RaiseWindow] " + line);
}

std::optional<X11WindowManager::Owner> X11WindowManager::findWindow(std::uint32_t windowID) {
  XConnection* connection = connectionFor(options_.displayName);
  if (connection == nullptr || windowID == 0) return std::nullopt;
  Owner owner{windowPid(*connection, windowID), std::nullopt};
  auto clients = readLongs(*connection, connection->rootWindow(), "_NET_CLIENT_LIST", XA_WINDOW);
  if (clients && std::find(clients->begin(), clients->end(), windowID) != clients->end()) owner.window = windowID;
  if (!owner.pid && !owner.window) return std::nullopt;
  return owner;
}

bool X11WindowManager::raiseWindow(std::uint32_t windowID) {
  auto owner = findWindow(windowID);
  XConnection* reached = connectionFor(options_.displayName);
  if (reached == nullptr || windowID == 0) return false;
  XConnection& connection = *reached;
  // Whatever stops the raise, input may still land in the window when it
  // is shown and focused already.
  const auto asItIs = [&] { return awaitShownAndFocused(connection, windowID, std::chrono::milliseconds(0)); };
  if (!owner) {
    options_.log(LogLevel::error, format("PID 取得失敗 windowID=%u", windowID));
    return asItIs();
  }
  Display* display = connection.display();
  // The process id only groups windows into applications and names them in
  // the log: the window manager shows and focuses a window whatever process
  // (of this machine or another, or none) it names.
  const std::string pid = pidText(owner->pid);

  // Each step answers 0 or the X error it caused.
  auto step = [&](auto request) {
    XErrorTrap trap(connection);
    request();
    trap.failedAfterSync();
    return trap.errorCode();
  };
  auto activate = [&](Window window) {
    XEvent message{};
    message.xclient.type = ClientMessage;
    message.xclient.window = window;
    message.xclient.message_type = connection.atom("_NET_ACTIVE_WINDOW");
    message.xclient.format = 32;
    message.xclient.data.l[0] = 2;  // from a pager: honoured without focus-stealing checks
    message.xclient.data.l[1] = CurrentTime;
    XErrorTrap trap(connection);
    Status sent = XSendEvent(display, connection.rootWindow(), False,
                             SubstructureRedirectMask | SubstructureNotifyMask, &message);
    return sent != 0 && !trap.failedAfterSync();
  };

  if (owner->window) {
    int main = step([&] { XMapWindow(display, windowID); });
    int raise = step([&] { XRaiseWindow(display, windowID); });
    options_.log(LogLevel::info, format("[pre] windowID=%u kAXMainAttribute=%d kAXRaiseAction=%d", windowID, main, raise));
    unshade(connection, windowID);
  } else {
    options_.log(LogLevel::error, format("AX ターゲットウィンドウ特定失敗 pid=%s windowID=%u", pid.c_str(), windowID));
  }

  const bool desktopSwitched = owner->window && showDesktopOf(connection, windowID);
  // The application is active when the active window is one of its own;
  // a window of it that is not shown needs the window manager all the same.
  bool active = false;
  if (auto activeWindow = readLongs(connection, connection.rootWindow(), "_NET_ACTIVE_WINDOW", XA_WINDOW);
      activeWindow && !activeWindow->empty() && (*activeWindow)[0] != 0) {
    active = sameApplication(connection, windowID, (*activeWindow)[0]);
  }
  if (owner->window && (desktopSwitched || !isViewable(connection, windowID))) active = false;
  if (!active) {
    // Without the window itself, the application's topmost window stands for it.
    Window target = owner->window ? Window(windowID) : None;
    if (target == None) {
      if (auto stacking = readLongs(connection, connection.rootWindow(), "_NET_CLIENT_LIST_STACKING", XA_WINDOW)) {
        for (auto it = stacking->rbegin(); it != stacking->rend() && target == None; ++it) {
          if (sameApplication(connection, windowID, *it)) target = *it;
        }
      }
    }
    bool result = target != None && activate(target);
    options_.log(LogLevel::info,
                 format("activate() pid=%s windowID=%u result=%s", pid.c_str(), windowID, result ? "true" : "false"));
    if (target != None) {
      waitUntilOnTop(connection, target);
    } else {
      options_.sleep(kSettleTime);
    }
  } else {
    options_.log(LogLevel::info,
                 format("activate() スキップ (既にアクティブ) pid=%s windowID=%u", pid.c_str(), windowID));
  }

  // A busy window manager (one re-reading the keyboard map for each change
  // a text's spare keys make falls seconds behind) handles these requests
  // late, and an activation it still held would take the focus from a
  // window raised after this one, in the middle of the input sent there:
  // the raise is over only once the manager has handled them.
  if (awaitWindowManagerTurn(options_.displayName, kManagerTurnTime) == ManagerTurn::late) {
    options_.log(LogLevel::error, format("the window manager did not handle the raise within %lld ms windowID=%u",
                                         static_cast<long long>(kManagerTurnTime.count()), windowID));
    return false;
  }
  if (!owner->window) return asItIs();
  int raise = step([&] { XRaiseWindow(display, windowID); });
  int main = step([&] { XMapWindow(display, windowID); });
  int focused = step([&] { XSetInputFocus(display, windowID, RevertToParent, CurrentTime); });
  options_.log(LogLevel::info, format("[post] windowID=%u kAXRaiseAction=%d kAXMainAttribute=%d kAXFocusedAttribute=%d",
                                      windowID, raise, main, focused));
  // The window manager restacks on its own time, also when the
  // application was active already: input sent before it has would land
  // on whatever still covers the window.
  waitUntilOnTop(connection, windowID);
  if (awaitShownAndFocused(connection, windowID, kShowTime)) return true;
  options_.log(LogLevel::error, format("window not shown with the focus windowID=%u", windowID));
  return false;
}

void X11WindowManager::unshade(XConnection& connection, unsigned long window) {
  if (!hasState(connection, window, "_NET_WM_STATE_SHADED")) return;
  XEvent message{};
  message.xclient.type = ClientMessage;
  message.xclient.window = window;
  message.xclient.message_type = connection.atom("_NET_WM_STATE");
  message.xclient.format = 32;
  message.xclient.data.l[0] = 0;  // remove the state
  message.xclient.data.l[1] = static_cast<long>(connection.atom("_NET_WM_STATE_SHADED"));
  message.xclient.data.l[3] = 2;  // from a pager
  XErrorTrap trap(connection);
  const Status sent = XSendEvent(connection.display(), connection.rootWindow(), False,
                                 SubstructureRedirectMask | SubstructureNotifyMask, &message);
  const bool ok = sent != 0 && !trap.failedAfterSync();
  options_.log(LogLevel::info, format("unshade windowID=%lu result=%s", window, ok ? "true" : "false"));
}

bool X11WindowManager::showDesktopOf(XConnection& connection, unsigned long window) {
  constexpr unsigned long everyDesktop = 0xFFFFFFFF;
  auto desktop = readLongs(connection, window, "_NET_WM_DESKTOP", XA_CARDINAL);
  auto current = readLongs(connection, connection.rootWindow(), "_NET_CURRENT_DESKTOP", XA_CARDINAL);
  if (!desktop || !current || (*desktop)[0] == everyDesktop || (*desktop)[0] == (*current)[0]) return false;
  XEvent message{};
  message.xclient.type = ClientMessage;
  message.xclient.window = connection.rootWindow();
  message.xclient.message_type = connection.atom("_NET_CURRENT_DESKTOP");
  message.xclient.format = 32;
  message.xclient.data.l[0] = static_cast<long>((*desktop)[0]);
  message.xclient.data.l[1] = CurrentTime;
  XErrorTrap trap(connection);
  const Status sent = XSendEvent(connection.display(), connection.rootWindow(), False,
                                 SubstructureRedirectMask | SubstructureNotifyMask, &message);
  const bool ok = sent != 0 && !trap.failedAfterSync();
  options_.log(LogLevel::info, format("desktop %lu → %lu windowID=%lu result=%s", (*current)[0], (*desktop)[0], window,
                                      ok ? "true" : "false"));
  return ok;
}

bool X11WindowManager::awaitShownAndFocused(XConnection& connection, unsigned long window,
                                            std::chrono::milliseconds limit) {
  for (auto waited = std::chrono::milliseconds(0);; waited += kSettleStep) {
    const bool shown = isShown(connection, window);
    if (shown && holdsFocus(connection, window)) return true;
    if (waited >= limit) return false;
    // Mapped only now (its desktop came late), or the window manager gave
    // the focus elsewhere meanwhile: the window takes it again.
    if (shown) {
      XErrorTrap trap(connection);
      XSetInputFocus(connection.display(), window, RevertToParent, CurrentTime);
      trap.failedAfterSync();
    }
    options_.sleep(kSettleStep);
  }
}

void X11WindowManager::waitUntilOnTop(XConnection& connection, unsigned long window) {
  for (auto waited = std::chrono::milliseconds(0); waited < kSettleTime; waited += kSettleStep) {
    if (isOnTop(connection, window)) return;
    options_.sleep(kSettleStep);
  }
}

}  // namespace qmz
