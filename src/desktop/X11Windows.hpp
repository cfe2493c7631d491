#pragma once

// Windows on an EWMH desktop: where a window is, and bringing it to the
// front with the keyboard focus.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "desktop/DesktopSpace.hpp"
#include "desktop/WindowBoundsLookup.hpp"
#include "desktop/WindowManager.hpp"

namespace qmz {

class XConnection;

/// A window's client area in the global display space (without the frame the
/// window manager draws around it, which window grabs do not show). Nothing
/// when the server does not know the window, or when a window manager runs
/// and does not list it among its clients (_NET_CLIENT_LIST): frames, menus
/// and other helper windows are not shareable. Each calling thread uses its
/// own connection.
class X11WindowBoundsLookup final : public WindowBoundsLookup {
 public:
  struct Options {
    std::string displayName = {};  // empty: $DISPLAY
    double scale = 1.0;       // root pixels per point
  };
  X11WindowBoundsLookup() : X11WindowBoundsLookup(Options{}) {}
  explicit X11WindowBoundsLookup(Options options) : options_(std::move(options)) {}

  std::optional<DesktopRect> bounds(std::uint32_t windowID) override;
  /// Where the pointer is, in the same space; nothing when it is on another
  /// screen or the server cannot be reached.
  std::optional<DesktopPoint> pointer() override;
  /// Whether the deepest window at the point is the window or one of its
  /// children: no other window (one kept above the others, a menu, a
  /// popup) and no part of the window manager's frame lies there. False
  /// when the server cannot tell.
  bool ownsPoint(std::uint32_t windowID, const DesktopPoint& point) override;

 private:
  Options options_;
};

/// Raises windows through the window manager (EWMH). Any window of its
/// client list (_NET_CLIENT_LIST) is raised, whatever process it names
/// (_NET_WM_PID, on this machine or another (WM_CLIENT_MACHINE), or none):
/// the process only groups windows into applications, the windows of one
/// process on one machine.
///
/// Raising: a first pass maps, raises and unshades the window (a shaded
/// window stays mapped with only its title bar shown); a window on another
/// desktop than the current one has its desktop switched to, as a pager
/// does (the window manager would only mark it as demanding attention);
/// when the application does not hold the active window, or the window is
/// not shown (minimised, on another desktop), the window manager is asked
/// to activate it (a _NET_ACTIVE_WINDOW message from a pager, source 2) and
/// the raise waits until the window is on top; a second pass raises, maps
/// and focuses the window and again waits until it is on top. Each wait
/// looks at the stacking order every 10 ms and gives up after 150 ms.
/// Between the passes the raise waits until the window manager has handled
/// its requests (`awaitWindowManagerTurn`): an activation it handled later
/// would move the focus in the middle of the input that follows; one that
/// is not handled within `kManagerTurnTime` fails the raise.
/// Problems are logged; the answer says whether the window ended up shown
/// (viewable, not shaded) with the keyboard focus in it, waited for up to
/// `kShowTime`. Each calling thread uses its own connection.
class X11WindowManager final : public WindowManager {
 public:
  enum class LogLevel { debug, info, error };
  struct Options {
    std::string displayName = {};  // empty: $DISPLAY
    /// Where the lines go; default `defaultLog`.
    std::function<void(LogLevel, const std::string&)> log = {};
    /// The waits for the window manager to restack; default: sleep the
    /// calling thread.
    std::function<void(std::chrono::milliseconds)> sleep = {};
  };

  /// The process a window names and, when the window manager lists it
  /// among its clients, the window itself.
  struct Owner {
    std::optional<std::int32_t> pid;
    std::optional<std::uint32_t> window;
    friend bool operator==(const Owner&, const Owner&) = default;
  };

  X11WindowManager() : X11WindowManager(Options{}) {}
  explicit X11WindowManager(Options options);

  bool raiseWindow(std::uint32_t windowID) override;

  /// The window's owning process and the window among the managed ones;
  /// nothing when the window is neither managed nor names a process.
  std::optional<Owner> findWindow(std::uint32_t windowID);

  /// Writes info and error lines to standard error after "[RaiseWindow] ";
  /// debug lines only when QMZ_LOG_DEBUG is set.
  static void defaultLog(LogLevel level, const std::string& line);

 private:
  static constexpr std::chrono::milliseconds kSettleTime{150};  // longest wait for a restack
  static constexpr std::chrono::milliseconds kSettleStep{10};   // between looks at the stacking order
  /// Longest wait for a raised window to be shown with the focus: a busy
  /// window manager maps a window of another desktop late.
  static constexpr std::chrono::milliseconds kShowTime{2000};
  /// Longest wait for the window manager to handle a raise's requests: it
  /// falls seconds behind a long text typed on spare keys.
  static constexpr std::chrono::milliseconds kManagerTurnTime{10000};
  void waitUntilOnTop(XConnection& connection, unsigned long window);
  /// Asks the window manager to unroll a shaded window.
  void unshade(XConnection& connection, unsigned long window);
  /// Switches to the window's desktop when it is on another one; true when
  /// it asked for that.
  bool showDesktopOf(XConnection& connection, unsigned long window);
  /// Whether the window is shown with the focus in it, waiting up to
  /// `limit` and giving a window that became shown the focus again.
  bool awaitShownAndFocused(XConnection& connection, unsigned long window, std::chrono::milliseconds limit);

  Options options_;
};

}  // namespace qmz
