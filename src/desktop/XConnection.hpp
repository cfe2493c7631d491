#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

// Xlib's connection type, named here without pulling in the X11 headers.
struct _XDisplay;

namespace qmz {

/// A failure of the X11 desktop layer itself (no X server, a missing
/// extension, a request the server refused).
class DesktopError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Prepares Xlib for threads and installs the process's X error handler.
/// Runs once, before any other Xlib call; every `XConnection` calls it, and
/// the program entry calls it first thing. Thread-safe and idempotent.
///
/// The error handler replaces Xlib's default (print and end the process): an
/// X protocol error, such as a window that closed between two requests, is
/// recorded by the innermost `XErrorTrap` of the thread that made the
/// request, or written to standard error when there is none.
void initializeXThreads();

/// Told, once per connection and on the thread whose request (or
/// `XConnection::isBroken()`) found it, that the X server of `displayName`
/// went away. May run inside Xlib: it must not talk to X and should only
/// record the loss and wake whoever stops the program.
using DisplayLostHandler = std::function<void(const std::string& displayName)>;

/// Replaces Xlib's answer to a lost server (print "X connection to :0
/// broken" and end the process at once, skipping every orderly stop): the
/// failing call returns instead, every later call on that connection fails
/// at once, and `handler` hears of it. Without a handler the loss is
/// written to standard error. Thread-safe; replaces the earlier handler.
void setDisplayLostHandler(DisplayLostHandler handler);

/// For a connection opened elsewhere (a toolkit's), which cannot go on once
/// its server is gone: Xlib takes a connection's way out when it is opened,
/// and on one a toolkit opened it ends the process with status 1 and not a
/// word, whatever handler runs first. `stop` runs instead, on the thread
/// that found the loss; it stops the program and ends the process. Call it
/// once, once the connection is open.
void stopOnLossOf(_XDisplay* display, std::function<void()> stop);

/// For a stop while the X server answers nobody (stopped, hung): every
/// connection of this process to an X server, its own, a toolkit's and one
/// still being opened, is cut (its socket shut down), so each Xlib or xcb
/// call waiting on it returns at once as on a lost server, and no new
/// `XConnection` opens. Losses found from now on are the program's own
/// doing: they are recorded, never told to the display-lost handler. For
/// good; waits at most a second or two for a connection being opened.
void abandonXServers();

/// True once `abandonXServers` ran.
bool xServersAbandoned();

/// One connection to the X server. Each thread that talks to X owns its own
/// connection (the injector, the clipboard owner, the window raiser, capture
/// and display events each have theirs), so no connection is shared between
/// threads and no Xlib call waits on another thread's round trip.
///
/// Once a connection's server is gone, Xlib keeps the connection locked for
/// the thread whose request found the loss: that thread's later calls return
/// at once, but a call from any other thread waits for ever. So every owner
/// checks `isBroken()` before it talks to X and stops talking on a broken
/// connection; one used by several threads in turn does so under the lock
/// that takes those turns, before every use.
class XConnection {
 public:
  /// Opens the display named `displayName`, or $DISPLAY when empty.
  /// Throws `DesktopError` when the server cannot be reached or goes away
  /// before the open is complete (never reported as a lost display).
  explicit XConnection(const std::string& displayName = {});
  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  /// The calling thread's own connection to `displayName` ($DISPLAY when
  /// empty), opened on first use and closed when the thread ends. A
  /// connection whose server went away is replaced by a new one (the old one
  /// is abandoned unclosed: closing it would fail on the dead socket). Throws
  /// `DesktopError` like the constructor (and tries again on the next call).
  static XConnection& forThisThread(const std::string& displayName = {});

  /// True when the server has closed the connection or Xlib has found it
  /// lost (checked without blocking and without a request). A loss found
  /// here is reported like one Xlib finds (`setDisplayLostHandler`). A
  /// broken connection is abandoned unclosed by the destructor.
  bool isBroken() const;
  /// A number no other connection of this process has had.
  std::uint64_t serial() const { return serial_; }

  _XDisplay* display() const { return display_; }
  /// The root window of the default screen.
  unsigned long rootWindow() const;
  /// The atom with this name, created when the server does not know it yet;
  /// cached per connection.
  unsigned long atom(const std::string& name);
  /// The items of `window`'s 32-bit property `name` of `type` (CARDINAL,
  /// WINDOW, ATOM…), at most `maxLongs`; empty when the property is absent
  /// or of another type or format. A protocol error (a window that closed)
  /// goes to the thread's innermost `XErrorTrap`.
  std::vector<unsigned long> longProperty(unsigned long window, const std::string& name, unsigned long type,
                                          long maxLongs = 4096);
  /// The parent of `window`; 0 when the window has none (the root) or the
  /// server cannot say (a window that closed: the error goes to the
  /// thread's innermost `XErrorTrap`).
  unsigned long parentOf(unsigned long window);
  /// True when the server offers the named extension ("XTEST", "RANDR", …).
  bool hasExtension(const char* name) const;
  /// Sends every buffered request and waits until the server has handled them.
  void sync();

  /// For a connection whose last requests must reach the server even when
  /// it is stopped now and goes on only after this process has ended (the
  /// releases of what the program holds down): a server drops what a client
  /// wrote once it finds the client's socket closed. `abandonXServers` cuts
  /// only this connection's reading side (a call waiting on it returns; the
  /// server still reads what was written), and `outliveWhileUnread` keeps
  /// its socket open past the process.
  void keepWrites();
  /// When the server has not read everything written on this connection
  /// within `grace`: a small process of its own (no memory of this one's
  /// is touched, every other descriptor closed) keeps the socket open until
  /// the server has read it all and had a moment to handle it, at most
  /// `limit`. Returns at once after `grace`; never waits for the server.
  void outliveWhileUnread(std::chrono::milliseconds grace, std::chrono::seconds limit);

 private:
  _XDisplay* display_ = nullptr;              // owned; closed by the destructor
  std::uint64_t serial_ = 0;                   // unique per connection
  std::map<std::string, unsigned long> atoms_;  // atom cache
};

/// Collects the X protocol errors caused by the calling thread's requests
/// on one connection while it lives. Traps nest; the innermost one of the
/// thread records the error.
class XErrorTrap {
 public:
  explicit XErrorTrap(XConnection& connection);
  ~XErrorTrap();
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;

  /// Waits until the server has handled every request made so far, then
  /// tells whether any of them failed since the trap was set.
  bool failedAfterSync();
  /// The first error code seen (0 when none).
  int errorCode() const { return errorCode_; }

 private:
  friend struct XErrorRouting;
  XConnection& connection_;        // whose requests are watched
  XErrorTrap* outer_ = nullptr;    // the trap this one shadows on this thread
  int errorCode_ = 0;              // first error recorded, 0 when none
};

}  // namespace qmz
