#include "desktop/XConnection.hpp"

#include <X11/Xlib.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <linux/sockios.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <memory>
#include <mutex>
#include <set>

#include "base/LogText.hpp"

// Xlib's internals, for the exit handler of a connection opened elsewhere;
// last, since it defines min and max as macros.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace qmz {

namespace {

thread_local XErrorTrap* innermostTrap = nullptr;

// Set while this thread is inside XOpenDisplay: where a lost server during
// the open goes instead of Xlib's exit handler, which is not ours yet.
thread_local std::jmp_buf* openingEscape = nullptr;

std::mutex lostHandlerMutex;
std::shared_ptr<const DisplayLostHandler> lostHandler;  // guarded by lostHandlerMutex
std::set<Display*> lostDisplays;  // guarded by lostHandlerMutex; never closed, so never reused

/// Sockets whose written requests must still reach a stopped server:
/// abandonXServers cuts only their reading side. Guarded by lostHandlerMutex.
std::set<int> keptWriteSockets;

/// Set by abandonXServers: no connection opens any more, losses are ours.
std::atomic<bool> abandoned{false};
/// Connections being opened now; abandonXServers waits until it has cut them.
std::atomic<int> opening{0};

bool isLost(Display* display) {
  std::lock_guard lock(lostHandlerMutex);
  return lostDisplays.contains(display);
}

void reportLostDisplay(Display* display, void*);

/// Xlib calls this first on a lost server. Its own default prints and ends
/// the process; returning lets Xlib go on to the connection's exit handler,
/// which every XConnection sets to ours when it opens (stopOnLossOf sets
/// one on a toolkit's). Xlib reads that handler before it calls this one, so
/// setting it here does not save a connection without it: Xlib's default
/// exit handler still ends the process.
int ignoreIOError(Display* display) {
  if (std::jmp_buf* escape = openingEscape) {
    // A server lost while this thread opens a connection: Xlib already
    // holds its default exit handler for this failure and calls it when we
    // return, so we leave Xlib here instead. Only Xlib's C frames lie
    // between here and openDisplay; the half-open connection is abandoned.
    openingEscape = nullptr;
    std::longjmp(*escape, 1);
  }
  display->exit_handler = &reportLostDisplay;
  display->exit_handler_data = nullptr;
  return 0;
}

/// The connection's exit handler (Xlib's default calls exit()). Returning
/// leaves the connection marked broken: the failing call and every later
/// one on it return without waiting for the server.
void reportLostDisplay(Display* display, void*) {
  const char* name = DisplayString(display);
  const std::string shown = name != nullptr ? name : "";
  std::shared_ptr<const DisplayLostHandler> handler;
  {
    std::lock_guard lock(lostHandlerMutex);
    if (!lostDisplays.insert(display).second) return;  // told once per connection
    if (abandoned.load()) return;                       // cut by the program's own stop
    handler = lostHandler;
  }
  if (handler && *handler) {
    (*handler)(shown);
  } else {
    writeLogLine("[X11] connection to X display " + shown + " lost");
  }
}

/// XOpenDisplay, but a server that goes away during the open (after the
/// setup, on one of the requests Xlib makes before it returns) fails it
/// like an unreachable one: nullptr, the process unharmed. Nothing here may
/// need a destructor: the escape from ignoreIOError skips this frame's end.
Display* openDisplay(const char* name) {
  std::jmp_buf escape;
  if (setjmp(escape) != 0) return nullptr;
  openingEscape = &escape;
  Display* display = XOpenDisplay(name);
  openingEscape = nullptr;
  return display;
}

/// Whether descriptor `fd` is a socket connected to an X server: a local
/// one's socket lies in an ".X11-unix" folder (abstract or on disk), a
/// remote one listens on a port from 6000 up.
bool isXServerSocket(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode)) return false;
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return false;
  if (peer.ss_family == AF_UNIX) {
    const auto* local = reinterpret_cast<const sockaddr_un*>(&peer);
    const std::size_t pathBytes = length > offsetof(sockaddr_un, sun_path) ? length - offsetof(sockaddr_un, sun_path) : 0;
    const std::string_view path(local->sun_path, std::min(pathBytes, sizeof local->sun_path));
    return path.find("/.X11-unix/X") != std::string_view::npos;
  }
  unsigned port = 0;
  if (peer.ss_family == AF_INET) port = ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port);
  if (peer.ss_family == AF_INET6) port = ntohs(reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port);
  return port >= 6000 && port < 6100;
}

/// Shuts down every socket of the process that leads to an X server.
void shutDownXServerSockets() {
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) return;
  const int own = ::dirfd(folder);
  while (const dirent* entry = ::readdir(folder)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == own) continue;
    if (!isXServerSocket(static_cast<int>(fd))) continue;
    bool keepWrites = false;
    {
      std::lock_guard lock(lostHandlerMutex);
      keepWrites = keptWriteSockets.contains(static_cast<int>(fd));
    }
    // A server that finds a client's socket closed both ways drops what it
    // has not read yet; one closed for reading only still reads it, and the
    // calls waiting on it return all the same.
    ::shutdown(static_cast<int>(fd), keepWrites ? SHUT_RD : SHUT_RDWR);
  }
  ::closedir(folder);
}

}  // namespace

void abandonXServers() {
  abandoned.store(true);
  // A connection whose socket did not exist yet at one pass is cut at the
  // next; one that hangs before its socket exists (a name lookup) is left.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    shutDownXServerSockets();
    if (opening.load() == 0 || std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool xServersAbandoned() { return abandoned.load(); }

void stopOnLossOf(Display* display, std::function<void()> stop) {
  if (display == nullptr) return;
  static std::function<void()> stopping;  // set once, before the handler can run
  stopping = std::move(stop);
  // The toolkit has put its own first handler in place, which prints and
  // ends the process before any exit handler runs: ours comes back.
  initializeXThreads();
  XSetIOErrorHandler(&ignoreIOError);
  XSetIOErrorExitHandler(
      display,
      [](Display*, void*) {
        if (stopping) stopping();
        // Xlib cannot go on with this connection.
        ::_exit(1);
      },
      nullptr);
}

void setDisplayLostHandler(DisplayLostHandler handler) {
  auto shared = std::make_shared<const DisplayLostHandler>(std::move(handler));
  std::lock_guard lock(lostHandlerMutex);
  lostHandler = std::move(shared);
}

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
    XSetIOErrorHandler(&ignoreIOError);
  });
}

XConnection::XConnection(const std::string& displayName) {
  static std::atomic<std::uint64_t> nextSerial{1};
  serial_ = nextSerial++;
  initializeXThreads();
  // A toolkit started since may have put its own handler in place (one that
  // ends the process): ours comes back with every connection we open.
  XSetIOErrorHandler(&ignoreIOError);
  const std::string shownName = displayName.empty() ? std::string("$DISPLAY") : displayName;
  ++opening;
  if (abandoned.load()) {
    --opening;
    throw DesktopError("the X display " + shownName + " was given up on");
  }
  display_ = openDisplay(displayName.empty() ? nullptr : displayName.c_str());
  --opening;
  if (display_ != nullptr && abandoned.load()) {
    // Opened just as the program gave up on its server: cut like the rest,
    // and left unclosed (closing waits on the server).
    ::shutdown(ConnectionNumber(display_), SHUT_RDWR);
    {
      std::lock_guard lock(lostHandlerMutex);
      lostDisplays.insert(display_);
    }
    display_ = nullptr;
    throw DesktopError("the X display " + shownName + " was given up on");
  }
  if (display_ == nullptr) {
    throw DesktopError("cannot open X display " + shownName);
  }
  XSetIOErrorExitHandler(display_, &reportLostDisplay, nullptr);
}

XConnection::~XConnection() {
  if (display_ == nullptr) return;
  {
    std::lock_guard lock(lostHandlerMutex);
    keptWriteSockets.erase(ConnectionNumber(display_));
  }
  // A connection whose server went away is abandoned, not closed: Xlib
  // would wait for ever on the lost connection's lock.
  if (!isBroken()) XCloseDisplay(display_);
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
  if (isLost(display_)) return true;
  pollfd fd{ConnectionNumber(display_), POLLIN, 0};
  if (::poll(&fd, 1, 0) <= 0) return false;
  char byte = 0;
  if ((fd.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0 && ::recv(fd.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) != 0) {
    return false;
  }
  // Found here before any request did: told like a loss Xlib finds, since
  // the owner now stops talking to X and Xlib never will.
  reportLostDisplay(display_, nullptr);
  return true;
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

unsigned long XConnection::parentOf(unsigned long window) {
  Window root = None, parent = None, *children = nullptr;
  unsigned int count = 0;
  const Status ok = XQueryTree(display_, window, &root, &parent, &children, &count);
  if (children != nullptr) XFree(children);
  return ok != 0 ? parent : 0;
}

bool XConnection::hasExtension(const char* name) const {
  int opcode = 0, event = 0, error = 0;
  return XQueryExtension(display_, name, &opcode, &event, &error) != 0;
}

void XConnection::sync() { XSync(display_, False); }

void XConnection::keepWrites() {
  std::lock_guard lock(lostHandlerMutex);
  keptWriteSockets.insert(ConnectionNumber(display_));
}

namespace {

/// Bytes written on socket `fd` that its peer has not read yet.
int unreadBytes(int fd) {
  int queued = 0;
  return ::ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : 0;
}

/// The keeper's whole life, in a process copied from this one by a bare
/// clone: nothing but system calls, since the copy holds whatever locks
/// this process's other threads held at that moment.
[[noreturn]] void keepSocketWhileUnread(int fd, std::chrono::seconds limit) {
  ::syscall(SYS_setsid);  // the terminal's signals to the program's group are not for it
  ::syscall(SYS_close_range, 0u, static_cast<unsigned>(fd) - 1, 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(fd) + 1, ~0u, 0u);
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const long long end = now.tv_sec + limit.count();
  const timespec step{0, 100'000'000};
  while (unreadBytes(fd) > 0) {
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec >= end) ::syscall(SYS_exit_group, 0);
    ::syscall(SYS_nanosleep, &step, nullptr);
  }
  // Read is not yet handled: a moment for the server to act on it.
  const timespec settle{1, 0};
  ::syscall(SYS_nanosleep, &settle, nullptr);
  ::syscall(SYS_exit_group, 0);
  __builtin_unreachable();
}

}  // namespace

void XConnection::outliveWhileUnread(std::chrono::milliseconds grace, std::chrono::seconds limit) {
  const int fd = ConnectionNumber(display_);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (unreadBytes(fd) > 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // A bare clone: no fork handlers run, in either process.
      const long pid = ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
      if (pid == 0) keepSocketWhileUnread(fd, limit);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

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
