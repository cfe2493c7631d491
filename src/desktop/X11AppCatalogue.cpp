#include "desktop/X11AppCatalogue.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <future>
#include <map>
#include <tuple>

#include "base/SerialExecutor.hpp"
#include "desktop/AppIcons.hpp"
#include "desktop/AppLauncher.hpp"
#include "desktop/DesktopEntries.hpp"
#include "desktop/DesktopSpace.hpp"
#include "desktop/DesktopFavourites.hpp"
#include "desktop/WindowManagerTurn.hpp"
#include "desktop/XConnection.hpp"

namespace qmz {

namespace {

namespace fs = std::filesystem;

constexpr long kMaxIconLongs = 4 * 1024 * 1024;       // _NET_WM_ICON read at most (16 MB of pixels)
constexpr std::int64_t kMaxWindowSide = 32767;        // X sizes are 16-bit
constexpr auto kResizeSettleTime = std::chrono::milliseconds(500);
// How long a window manager that says when it has handled the request may
// take to handle it: a busy machine delays it far beyond the settle time.
constexpr auto kManagerAnswerLimit = std::chrono::seconds(3);
constexpr auto kResizeQuietTime = std::chrono::milliseconds(100);  // no further change: the manager is done
constexpr long kMoveResizeWidth = 1L << 10;
constexpr long kMoveResizeHeight = 1L << 11;
constexpr long kSourcePager = 2;                      // the request comes from a pager-like tool

std::optional<std::string> textProperty(XConnection& x, Window window, const char* name, Atom type) {
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::optional<std::string> text;
  if (XGetWindowProperty(x.display(), window, x.atom(name), 0, 4096, False, type, &actualType, &format, &count,
                         &after, &data) == Success &&
      data != nullptr && format == 8 && actualType != None) {
    text = std::string(reinterpret_cast<const char*>(data), count);
  }
  if (data != nullptr) XFree(data);
  return text;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

/// What the catalogue knows of one managed window.
struct ClientWindow {
  Window id = 0;
  std::optional<int> pid;
  std::string instanceName;  // WM_CLASS, first part
  std::string className;     // WM_CLASS, second part
  std::optional<std::string> applicationID;  // _GTK_APPLICATION_ID
  std::string machine;       // WM_CLIENT_MACHINE: the host the process runs on
  std::optional<std::string> title;
  std::string type;          // "NORMAL", "DIALOG", "DOCK", …
  bool skipTaskbar = false;
  bool hidden = false;
  bool viewable = false;
  std::optional<DesktopRect> frame;  // the client area, global coordinates
};

/// The frame the window manager draws around a window: left, right, top,
/// bottom (all 0 when it publishes none).
std::array<long, 4> frameExtents(XConnection& x, Window window) {
  auto values = x.longProperty(window, "_NET_FRAME_EXTENTS", XA_CARDINAL);
  if (values.size() != 4) return {0, 0, 0, 0};
  return {long(values[0]), long(values[1]), long(values[2]), long(values[3])};
}

/// The window's own area, without the frame the window manager draws around
/// it, in global coordinates: the rectangle a window stream shows and the
/// pointer is clamped to, so a device maps a point of the picture with it.
std::optional<DesktopRect> clientArea(XConnection& x, Window window, const DesktopSpace& space) {
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(x.display(), window, &attributes) == 0) return std::nullopt;
  int rootX = 0;
  int rootY = 0;
  Window child = 0;
  if (!XTranslateCoordinates(x.display(), window, x.rootWindow(), 0, 0, &rootX, &rootY, &child)) return std::nullopt;
  return space.fromRoot(DesktopRect{double(rootX), double(rootY), double(attributes.width), double(attributes.height)});
}

ClientWindow readClient(XConnection& x, Window window, const DesktopSpace& space) {
  ClientWindow client;
  client.id = window;
  if (auto pid = x.longProperty(window, "_NET_WM_PID", XA_CARDINAL); !pid.empty() && pid[0] > 0) {
    client.pid = static_cast<int>(pid[0]);
  }
  XClassHint hint{};
  if (XGetClassHint(x.display(), window, &hint) != 0) {
    if (hint.res_name) client.instanceName = hint.res_name;
    if (hint.res_class) client.className = hint.res_class;
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  client.applicationID = textProperty(x, window, "_GTK_APPLICATION_ID", x.atom("UTF8_STRING"));
  client.machine = textProperty(x, window, "WM_CLIENT_MACHINE", AnyPropertyType).value_or("");
  client.title = textProperty(x, window, "_NET_WM_NAME", x.atom("UTF8_STRING"));
  if (!client.title) client.title = textProperty(x, window, "WM_NAME", AnyPropertyType);

  for (unsigned long atom : x.longProperty(window, "_NET_WM_WINDOW_TYPE", XA_ATOM)) {
    char* name = XGetAtomName(x.display(), atom);
    if (name == nullptr) continue;
    std::string text(name);
    XFree(name);
    const std::string prefix = "_NET_WM_WINDOW_TYPE_";
    if (text.rfind(prefix, 0) == 0) {
      client.type = text.substr(prefix.size());
      break;  // the first type the window lists that we know of
    }
  }
  if (client.type.empty()) {
    Window owner = 0;
    client.type = XGetTransientForHint(x.display(), window, &owner) != 0 && owner != 0 ? "DIALOG" : "NORMAL";
  }
  for (unsigned long atom : x.longProperty(window, "_NET_WM_STATE", XA_ATOM)) {
    if (atom == x.atom("_NET_WM_STATE_SKIP_TASKBAR")) client.skipTaskbar = true;
    if (atom == x.atom("_NET_WM_STATE_HIDDEN")) client.hidden = true;
  }
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(x.display(), window, &attributes) != 0) {
    client.viewable = attributes.map_state == IsViewable;
  }
  client.frame = clientArea(x, window, space);
  return client;
}

/// By the kind of window alone: a window kept above or below the others
/// (the window menu's "always on top") is the user's choice of stacking for
/// an ordinary window, which stays one to list and capture.
int layerOf(const ClientWindow& client) {
  static const std::vector<std::string> ordinary = {"NORMAL", "DIALOG", "UTILITY", "TOOLBAR", "SPLASH"};
  if (client.type == "DESKTOP") return -1;
  if (std::find(ordinary.begin(), ordinary.end(), client.type) == ordinary.end()) return 1;
  return 0;
}

/// The entry a window belongs to, or nothing.
const DesktopEntry* matchEntry(const ClientWindow& client, const std::vector<DesktopEntry>& entries) {
  if (client.applicationID) {
    for (const auto& entry : entries) {
      if (entry.id == *client.applicationID) return &entry;
    }
  }
  for (const std::string* name : {&client.className, &client.instanceName}) {
    if (name->empty()) continue;
    for (const auto& entry : entries) {
      if (entry.startupWMClass && *entry.startupWMClass == *name) return &entry;
    }
  }
  for (const std::string* name : {&client.className, &client.instanceName}) {
    if (name->empty()) continue;
    const std::string wanted = lower(*name);
    for (const auto& entry : entries) {
      if (lower(entry.id) == wanted) return &entry;
    }
  }
  return nullptr;
}

}  // namespace

/// One reading of the window manager's state.
struct X11AppCatalogue::Scan {
  std::vector<ClientWindow> clients;  // in _NET_CLIENT_LIST order
  std::vector<Window> stacking;       // bottom to top
  Window active = 0;
  std::vector<RunningApplication> applications;
  std::vector<std::optional<std::size_t>> applicationOf;  // per client: its index in applications

  static Scan read(XConnection& x, const std::vector<DesktopEntry>& entries) {
    Scan scan;
    XErrorTrap trap(x);  // windows may close while they are read
    const DesktopSpace space = DesktopSpace::ofServer(x);
    const Window root = x.rootWindow();
    for (unsigned long window : x.longProperty(root, "_NET_CLIENT_LIST", XA_WINDOW, 65536)) {
      scan.clients.push_back(readClient(x, window, space));
    }
    for (unsigned long window : x.longProperty(root, "_NET_CLIENT_LIST_STACKING", XA_WINDOW, 65536)) {
      scan.stacking.push_back(window);
    }
    if (auto active = x.longProperty(root, "_NET_ACTIVE_WINDOW", XA_WINDOW); !active.empty()) {
      scan.active = active[0];
    }
    // An application is a process together with the entry its windows
    // match, on one host: sandboxed applications, and processes of other
    // hosts, can report the same process id.
    std::map<std::tuple<int, std::string, std::string>, std::size_t> byOwner;
    for (const auto& client : scan.clients) {
      if (!client.pid) {
        scan.applicationOf.emplace_back();
        continue;
      }
      const DesktopEntry* entry = matchEntry(client, entries);
      auto [it, added] = byOwner.emplace(std::tuple(*client.pid, entry ? entry->id : std::string(), client.machine),
                                         scan.applications.size());
      if (added) {
        RunningApplication application;
        application.pid = *client.pid;
        if (entry) {
          application.bundleID = entry->id;
          application.localizedName = entry->name;
          application.bundlePath = entry->path;
        }
        scan.applications.push_back(application);
      }
      scan.applicationOf.push_back(it->second);
      RunningApplication& application = scan.applications[it->second];
      if (client.id == scan.active) application.isActive = true;
      if (client.type == "NORMAL" && !client.skipTaskbar) application.isRegular = true;
    }
    return scan;
  }

  /// The application's window highest in the stacking order (the first
  /// listed one when the manager publishes no stacking order).
  std::optional<Window> topWindowOf(std::size_t application) const {
    auto belongs = [&](std::size_t i) { return applicationOf[i] == application; };
    for (auto it = stacking.rbegin(); it != stacking.rend(); ++it) {
      for (std::size_t i = 0; i < clients.size(); ++i) {
        if (clients[i].id == *it && belongs(i)) return clients[i].id;
      }
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (belongs(i)) return clients[i].id;
    }
    return std::nullopt;
  }
};

X11AppCatalogue::X11AppCatalogue(Options options)
    : options_(std::move(options)), thread_(std::make_unique<SerialExecutor>("qmz.apps")) {
  onThread([this] { connected(); });
}

XConnection* X11AppCatalogue::connected() {
  dropBrokenConnection();
  if (!connection_) {
    try {
      connection_ = std::make_unique<XConnection>(options_.displayName);
    } catch (const DesktopError&) {
      return nullptr;  // no X server now: answer as an empty desktop, try again next time
    }
  }
  return connection_.get();
}

void X11AppCatalogue::dropBrokenConnection() {
  // Any request on a connection whose server went away reaches Xlib's fatal
  // I/O handler, which ends the process; closing it would too. It is
  // abandoned unclosed instead (a little memory, once per lost server).
  if (connection_ && connection_->isBroken()) {
    [[maybe_unused]] XConnection* abandoned = connection_.release();
  }
}

X11AppCatalogue::~X11AppCatalogue() {
  // The connection belongs to the thread: close it there.
  try {
    onThread([this] {
      dropBrokenConnection();
      connection_.reset();
    });
  } catch (...) {
  }
}

void X11AppCatalogue::onThread(const std::function<void()>& task) {
  std::promise<void> done;
  auto finished = done.get_future();
  thread_->post([&] {
    try {
      task();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  finished.get();
}

std::vector<fs::path> X11AppCatalogue::folders() const {
  return options_.applicationFolders.empty() ? qmz::applicationFolders() : options_.applicationFolders;
}

std::vector<RunningApplication> X11AppCatalogue::runningApplications() {
  const auto entries = readDesktopEntries(folders(), localeKeys());
  std::vector<RunningApplication> applications;
  onThread([&] {
    if (XConnection* x = connected()) applications = Scan::read(*x, entries).applications;
  });
  return applications;
}

std::vector<DockEntry> X11AppCatalogue::dockPinnedApps() {
  std::string desktop;
  if (options_.currentDesktop) {
    desktop = *options_.currentDesktop;
  } else if (const char* value = std::getenv("XDG_CURRENT_DESKTOP")) {
    desktop = value;
  }
  const auto favourites = desktopFavourites(desktop);
  if (favourites.empty()) return {};
  const auto entries = readDesktopEntries(folders(), localeKeys());
  std::vector<DockEntry> pinned;
  for (const std::string& id : favourites) {
    auto entry = std::find_if(entries.begin(), entries.end(), [&](const DesktopEntry& e) { return e.id == id; });
    pinned.push_back(DockEntry{id, entry != entries.end() ? entry->name : id});
  }
  return pinned;
}

std::optional<std::string> X11AppCatalogue::applicationPath(const std::string& bundleID) {
  for (const auto& entry : readDesktopEntries(folders(), localeKeys())) {
    if (entry.id == bundleID) return entry.path;
  }
  return std::nullopt;
}

std::optional<std::string> X11AppCatalogue::iconPNG(const RunningApplication& application) {
  // The entry's own icon first: window managers put a generic icon on
  // windows that bring none.
  if (application.bundlePath) {
    if (auto png = iconPNGOfEntry(*application.bundlePath)) return png;
  }
  std::vector<std::uint32_t> icon;
  onThread([&] {
    XConnection* connection = connected();
    if (!connection) return;
    XConnection& x = *connection;
    XErrorTrap trap(x);
    for (unsigned long window : x.longProperty(x.rootWindow(), "_NET_CLIENT_LIST", XA_WINDOW, 65536)) {
      auto pid = x.longProperty(window, "_NET_WM_PID", XA_CARDINAL);
      if (pid.empty() || static_cast<int>(pid[0]) != application.pid) continue;
      auto data = x.longProperty(window, "_NET_WM_ICON", XA_CARDINAL, kMaxIconLongs);
      if (data.empty()) continue;
      icon.reserve(data.size());
      for (unsigned long value : data) icon.push_back(static_cast<std::uint32_t>(value));
      break;
    }
  });
  if (icon.empty()) return std::nullopt;
  return iconPNGFromWindowIcon(icon);
}

std::optional<std::string> X11AppCatalogue::iconPNGOfEntry(const std::string& path) {
  auto entry = readDesktopEntry(path, {}, {});
  if (!entry || !entry->icon) return std::nullopt;
  auto file = findIconFile(*entry->icon);
  if (!file) return std::nullopt;
  return iconPNGFromFile(*file);
}

Activation X11AppCatalogue::activate(const std::string& bundleID) {
  const auto entries = readDesktopEntries(folders(), localeKeys());
  Activation result;
  onThread([&] {
    XConnection* connection = connected();
    if (!connection) return;
    XConnection& x = *connection;
    const Scan scan = Scan::read(x, entries);
    auto application = std::find_if(scan.applications.begin(), scan.applications.end(),
                                     [&](const RunningApplication& app) { return app.bundleID == bundleID; });
    if (application == scan.applications.end()) return;
    result.bundlePath = application->bundlePath;
    result.result = Activation::Result::refused;
    auto window = scan.topWindowOf(static_cast<std::size_t>(application - scan.applications.begin()));
    if (!window) return;
    XErrorTrap trap(x);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = *window;
    event.xclient.message_type = x.atom("_NET_ACTIVE_WINDOW");
    event.xclient.format = 32;
    event.xclient.data.l[0] = kSourcePager;
    event.xclient.data.l[1] = CurrentTime;
    event.xclient.data.l[2] = static_cast<long>(scan.active);
    XSendEvent(x.display(), x.rootWindow(), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    if (!trap.failedAfterSync()) result.result = Activation::Result::activated;
  });
  return result;
}

void X11AppCatalogue::open(const std::string& path) {
  fs::path file(path);
  auto entry = readDesktopEntry(file, file.stem().string(), localeKeys());
  if (!entry) throw AppCatalogueError("not an application entry: " + path);
  auto arguments = commandArguments(entry->exec);
  if (arguments.empty()) throw AppCatalogueError("the entry's command line cannot be read: " + path);
  launchApplication(arguments, entry->workingFolder);
}

std::vector<ShareableWindow> X11AppCatalogue::shareableWindows() {
  const auto entries = readDesktopEntries(folders(), localeKeys());
  std::vector<ShareableWindow> windows;
  onThread([&] {
    XConnection* connection = connected();
    if (!connection) return;
    const Scan scan = Scan::read(*connection, entries);
    // Front to back: the stacking order reversed, then anything it lacks.
    std::vector<const ClientWindow*> ordered;
    for (auto it = scan.stacking.rbegin(); it != scan.stacking.rend(); ++it) {
      for (const auto& client : scan.clients) {
        if (client.id == *it) ordered.push_back(&client);
      }
    }
    for (const auto& client : scan.clients) {
      if (std::find(ordered.begin(), ordered.end(), &client) == ordered.end()) ordered.push_back(&client);
    }
    for (const ClientWindow* client : ordered) {
      if (!client->frame) continue;  // closed while it was read
      ShareableWindow window;
      window.id = static_cast<std::uint32_t>(client->id);
      window.ownerPid = client->pid;
      if (auto application = scan.applicationOf[static_cast<std::size_t>(client - scan.clients.data())]) {
        window.ownerBundleID = scan.applications[*application].bundleID;
      }
      window.title = client->title;
      window.frame = *client->frame;
      window.onScreen = client->viewable && !client->hidden;
      window.layer = layerOf(*client);
      windows.push_back(std::move(window));
    }
  });
  return windows;
}

bool X11AppCatalogue::isManagedWindow(std::uint32_t windowID) {
  bool managed = false;
  onThread([&] {
    XConnection* connection = connected();
    if (!connection) return;
    XConnection& x = *connection;
    for (unsigned long window : x.longProperty(x.rootWindow(), "_NET_CLIENT_LIST", XA_WINDOW, 65536)) {
      if (window == windowID) managed = true;
    }
  });
  return managed;
}

int X11AppCatalogue::resizeWindow(std::uint32_t windowID, std::int64_t width, std::int64_t height) {
  if (width < 1 || height < 1 || width > kMaxWindowSide || height > kMaxWindowSide) return BadValue;
  int errorCode = BadImplementation;  // without an X server nothing can be resized
  onThread([&] {
    XConnection* connection = connected();
    if (!connection) return;
    XConnection& x = *connection;
    errorCode = 0;
    Display* display = x.display();
    const Window window = windowID;
    XErrorTrap trap(x);
    // Whatever an earlier resize left unread would pass for this one's answer.
    XSync(display, False);
    while (XPending(display) > 0) {
      XEvent stale;
      XNextEvent(display, &stale);
    }
    // The size asked for is the client area's, the rectangle the window list
    // reports, at most what fits the desktop with the window manager's frame
    // around it. (A window far beyond the desktop costs the server its pixels
    // and shows nothing more.)
    const int screen = DefaultScreen(display);
    const auto [left, right, top, bottom] = frameExtents(x, window);
    const long clientWidth = static_cast<long>(
        std::clamp<std::int64_t>(width, 1, std::max<std::int64_t>(1, DisplayWidth(display, screen) - left - right)));
    const long clientHeight = static_cast<long>(
        std::clamp<std::int64_t>(height, 1, std::max<std::int64_t>(1, DisplayHeight(display, screen) - top - bottom)));
    XSelectInput(display, window, StructureNotifyMask);
    XWindowAttributes before{};
    bool settled = XGetWindowAttributes(display, window, &before) != 0 && before.width == clientWidth &&
                   before.height == clientHeight;  // no change to wait for
    bool managerResizes = false;
    bool managerAnswers = false;
    for (unsigned long atom : x.longProperty(x.rootWindow(), "_NET_SUPPORTED", XA_ATOM, 65536)) {
      if (atom == x.atom("_NET_MOVERESIZE_WINDOW")) managerResizes = true;
      if (atom == x.atom("_NET_REQUEST_FRAME_EXTENTS")) managerAnswers = true;
    }
    Window marker = None;  // a hidden window whose frame estimate tells that the manager is done
    if (managerResizes) {
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = window;
      event.xclient.message_type = x.atom("_NET_MOVERESIZE_WINDOW");
      event.xclient.format = 32;
      event.xclient.data.l[0] = kMoveResizeWidth | kMoveResizeHeight | (kSourcePager << 12);
      event.xclient.data.l[3] = clientWidth;
      event.xclient.data.l[4] = clientHeight;
      XSendEvent(display, x.rootWindow(), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
      if (managerAnswers) {
        // The manager handles its requests in order: once it has estimated
        // the marker's frame, the resize is done, and the window's changes
        // from it reached this connection before the marker's property.
        marker = requestWindowManagerMarker(x);
      }
    } else {
      XResizeWindow(display, window, static_cast<unsigned>(clientWidth), static_cast<unsigned>(clientHeight));
    }
    struct MarkerGone {
      Display* display;
      Window& marker;
      ~MarkerGone() {
        if (marker != None) XDestroyWindow(display, marker);
      }
    } markerGone{display, marker};
    if (trap.failedAfterSync()) {
      errorCode = trap.errorCode();
      return;
    }
    // The window manager applies the request on its own time, and may give
    // the window another size than asked (size hints, work area): the wait
    // ends at the size asked for, or once the window's size has stopped
    // changing after the manager's answer, so the route reports the size
    // this request produced. A manager that tells when it is done is waited
    // for however busy; one that changed nothing then still gets the settle
    // time, as one that does not tell.
    const auto start = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> lastChange;
    bool answered = marker == None;
    while (!settled) {
      while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == ConfigureNotify && event.xconfigure.window == window) {
          lastChange = std::chrono::steady_clock::now();
          if (event.xconfigure.width == clientWidth && event.xconfigure.height == clientHeight) settled = true;
        } else if (event.type == PropertyNotify && event.xproperty.window == marker) {
          answered = true;
        }
      }
      const auto now = std::chrono::steady_clock::now();
      auto until = answered ? start + kResizeSettleTime : start + kManagerAnswerLimit;
      if (lastChange && answered) until = std::min(until, *lastChange + kResizeQuietTime);
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
      if (settled || wait.count() <= 0) break;
      pollfd ready{ConnectionNumber(display), POLLIN, 0};
      ::poll(&ready, 1, static_cast<int>(wait.count()));
    }
    XSelectInput(display, window, NoEventMask);
    errorCode = trap.failedAfterSync() ? trap.errorCode() : 0;
    if (errorCode == BadWindow) errorCode = 0;  // it closed after the resize went through
  });
  return errorCode;
}

std::optional<DesktopRect> X11AppCatalogue::windowFrame(std::uint32_t windowID) {
  std::optional<DesktopRect> frame;
  onThread([&] {
    XConnection* connection = connected();
    if (!connection) return;
    XConnection& x = *connection;
    XErrorTrap trap(x);
    frame = clientArea(x, windowID, DesktopSpace::ofServer(x));
    if (trap.failedAfterSync()) frame.reset();
  });
  return frame;
}

}  // namespace qmz
