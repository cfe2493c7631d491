#pragma once

// The applications of the desktop and their windows, as the device routes
// see them: which applications run, which are installed, their icons,
// bringing one to the front, launching one, the visible windows and
// resizing one.
//
// An application is known by its "bundle identifier": the id of its desktop
// entry (its file name under an applications folder of the XDG data
// folders, subfolders joined by "-") without ".desktop". Running
// applications are the processes that own managed top-level windows.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "desktop/DesktopRect.hpp"

namespace qmz {

/// A failure of the application catalogue (a launch the system refused, no
/// X server).
class AppCatalogueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// One running application: a process that owns managed top-level windows,
/// with the desktop entry those windows match (one process id may stand for
/// several applications).
struct RunningApplication {
  int pid = 0;
  /// Its desktop entry's id without ".desktop"; absent when no entry matches
  /// its windows.
  std::optional<std::string> bundleID;
  /// The entry's name for the current locale; absent without an entry.
  std::optional<std::string> localizedName;
  /// One of its windows is the active window.
  bool isActive = false;
  /// It owns a normal window shown in the task bar: an application people
  /// switch between (dialogs, panels and helpers alone do not count).
  bool isRegular = false;
  /// The desktop entry file it was matched to, absent without one.
  std::optional<std::string> bundlePath;
};

/// One application the desktop keeps as a favourite (pinned in its dock or
/// panel): its bundle identifier and its entry's name.
struct DockEntry {
  std::string bundleID;
  std::string name;
};

/// One top-level window as the window system lists it.
struct ShareableWindow {
  std::uint32_t id = 0;                    // the X window number of the client window
  std::optional<int> ownerPid;             // the owning process, when the window names one
  std::optional<std::string> ownerBundleID;  // the owning application's bundle identifier
  std::optional<std::string> title;        // absent when the window has none
  DesktopRect frame;                       // the client area, global coordinates
  bool onScreen = false;                   // mapped, viewable and not minimised
  int layer = 0;                           // 0 for ordinary windows (also those kept above or
                                           // below the others); docks and desktops lie above or below
};

/// How an activation request ended.
struct Activation {
  enum class Result {
    activated,   // the application was asked to come to the front and the request went through
    refused,     // it runs, but none of its windows could be activated
    notRunning,  // no running process has this bundle identifier
  };
  Result result = Result::notRunning;
  /// The desktop entry file of the running application (refused: where it
  /// may be opened again from).
  std::optional<std::string> bundlePath;
};

/// Thread-safe; every call may block on the X server.
class AppCatalogue {
 public:
  virtual ~AppCatalogue() = default;

  /// Every running application in the desktop's order (the order its first
  /// window was mapped in); several processes may share one bundle
  /// identifier.
  virtual std::vector<RunningApplication> runningApplications() = 0;
  /// The desktop's favourite applications in the desktop's order; empty
  /// when the desktop keeps none or they cannot be read.
  virtual std::vector<DockEntry> dockPinnedApps() = 0;
  /// The desktop entry file of the installed application with this bundle
  /// identifier, or nothing.
  virtual std::optional<std::string> applicationPath(const std::string& bundleID) = 0;

  /// The running application's icon as a 128×128 PNG: its entry's icon,
  /// else its window's own icon; nothing when it has neither.
  virtual std::optional<std::string> iconPNG(const RunningApplication& application) = 0;
  /// The icon named by the desktop entry at `path`, as a 128×128 PNG, or
  /// nothing.
  virtual std::optional<std::string> iconPNGOfEntry(const std::string& path) = 0;

  /// Activates the first running process whose bundle identifier is
  /// `bundleID` (its most recently stacked window).
  virtual Activation activate(const std::string& bundleID) = 0;
  /// Launches the application of the desktop entry at `path` and returns
  /// once it started. Throws AppCatalogueError with the reason when it could
  /// not be started.
  virtual void open(const std::string& path) = 0;

  /// The managed top-level windows, front to back.
  virtual std::vector<ShareableWindow> shareableWindows() = 0;
  /// True when `windowID` is a managed top-level window.
  virtual bool isManagedWindow(std::uint32_t windowID) = 0;
  /// Asks the window manager to give the window this size (its frame
  /// included), at most the desktop's size. Returns the X error code of the
  /// request (0 when it went through) and waits briefly for the window
  /// manager to apply it, so that `windowFrame` then reports what this
  /// request produced.
  virtual int resizeWindow(std::uint32_t windowID, std::int64_t width, std::int64_t height) = 0;
  /// One window's bounds (its client area, without the window manager's
  /// frame) in global coordinates, as the window-bounds lookup reports them,
  /// or nothing when it is gone.
  virtual std::optional<DesktopRect> windowFrame(std::uint32_t windowID) = 0;
};

}  // namespace qmz
