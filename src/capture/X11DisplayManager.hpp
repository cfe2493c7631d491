#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "capture/MonitorDisplayManager.hpp"

namespace qmz {

class X11MonitorSource;

/// The display manager of an X server: the display rules over its RandR
/// monitors, kept current by a watcher thread ("qmz.displays") that wakes on
/// RandR change events and, because the server sends none when a monitor is
/// added or removed by hand (xrandr --setmonitor), re-reads the monitors on
/// a light poll. A changed layout counts as one reconfiguration.
class X11DisplayManager final : public DisplayManager {
 public:
  struct Options {
    std::string displayName;                                   // $DISPLAY when empty
    std::chrono::milliseconds pollInterval{1000};              // between re-reads without events
    MonitorDisplayManager::LogLine logLine;                    // standard error when empty
  };

  explicit X11DisplayManager(Options options);
  X11DisplayManager() : X11DisplayManager(Options{}) {}
  ~X11DisplayManager() override;
  X11DisplayManager(const X11DisplayManager&) = delete;
  X11DisplayManager& operator=(const X11DisplayManager&) = delete;

  std::uint32_t activeMainDisplayID() override { return rules_->activeMainDisplayID(); }
  std::uint32_t displayID(const DesktopRect& containing) override { return rules_->displayID(containing); }
  std::vector<DisplayInfo> activeDisplayInfos() override { return rules_->activeDisplayInfos(); }

 private:
  /// The watcher loop; `known` is the layout at construction.
  void watch(MonitorLayout known);

  Options options_;
  std::shared_ptr<X11MonitorSource> source_;        // shared with rules_
  std::unique_ptr<MonitorDisplayManager> rules_;    // the cache and the rules
  int wakeRead_ = -1;                               // pipe that stops the watcher
  int wakeWrite_ = -1;
  std::thread watcher_;                             // "qmz.displays"
};

}  // namespace qmz
