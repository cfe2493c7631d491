#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/AppCatalogue.hpp"

namespace qmz {

class SerialExecutor;
class XConnection;

/// The application catalogue of an X11 desktop with an EWMH window manager.
///
/// Running applications are the owners of the managed windows
/// (_NET_CLIENT_LIST), in the order their first window appears there; each
/// window is matched to a desktop entry by its application id
/// (_GTK_APPLICATION_ID), by the entry's StartupWMClass against WM_CLASS, or
/// by the entry's id against WM_CLASS (ignoring case), and its owner is its
/// process (_NET_WM_PID) together with that entry and its host
/// (WM_CLIENT_MACHINE), so applications that report one process id stay
/// apart. Regular applications
/// own a normal window that is not kept out of the task bar. The active one
/// owns _NET_ACTIVE_WINDOW. Activation and resizing go through the window
/// manager (_NET_ACTIVE_WINDOW, _NET_MOVERESIZE_WINDOW); every X error is
/// caught.
///
/// Every X request runs on the catalogue's own thread ("qmz.apps"), which
/// owns its connection; callers wait for their answer there.
class X11AppCatalogue final : public AppCatalogue {
 public:
  struct Options {
    /// The desktop whose favourites are the pinned applications, as
    /// XDG_CURRENT_DESKTOP names it; that variable when absent.
    std::optional<std::string> currentDesktop;
    /// The applications folders, in precedence order; the XDG folders when
    /// empty.
    std::vector<std::filesystem::path> applicationFolders;
    /// The display to talk to; $DISPLAY when empty.
    std::string displayName;
  };

  /// Connects to the X server. Without one (or once it has gone away) it
  /// answers as an empty desktop (no applications, no windows, nothing to
  /// resize) and connects again on the next call.
  explicit X11AppCatalogue(Options options);
  X11AppCatalogue() : X11AppCatalogue(Options{}) {}
  ~X11AppCatalogue() override;
  X11AppCatalogue(const X11AppCatalogue&) = delete;
  X11AppCatalogue& operator=(const X11AppCatalogue&) = delete;

  std::vector<RunningApplication> runningApplications() override;
  std::vector<DockEntry> dockPinnedApps() override;
  std::optional<std::string> applicationPath(const std::string& bundleID) override;
  std::optional<std::string> iconPNG(const RunningApplication& application) override;
  std::optional<std::string> iconPNGOfEntry(const std::string& path) override;
  Activation activate(const std::string& bundleID) override;
  void open(const std::string& path) override;
  std::vector<ShareableWindow> shareableWindows() override;
  bool isManagedWindow(std::uint32_t windowID) override;
  int resizeWindow(std::uint32_t windowID, std::int64_t width, std::int64_t height) override;
  std::optional<DesktopRect> windowFrame(std::uint32_t windowID) override;

 private:
  struct Scan;
  /// Runs `task` on the catalogue's thread and waits for it.
  void onThread(const std::function<void()>& task);
  /// The connection, opened now when there is none; null without an X
  /// server. On thread_ only.
  XConnection* connected();
  /// Forgets a connection whose server has gone away. On thread_ only.
  void dropBrokenConnection();
  std::vector<std::filesystem::path> folders() const;

  const Options options_;                      // fixed at construction
  std::unique_ptr<SerialExecutor> thread_;     // "qmz.apps": every X request
  std::unique_ptr<XConnection> connection_;    // used only on thread_
};

}  // namespace qmz
