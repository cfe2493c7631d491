#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture/DisplayManager.hpp"
#include "capture/MonitorSource.hpp"

namespace qmz {

/// The display rules over a monitor source: the active list (at most 16),
/// the active main display and its cache, names and the largest-overlap
/// lookup. Whatever watches the window system calls handleReconfiguration()
/// when the layout changes. Thread-safe; the lock guards only the cache.
class MonitorDisplayManager final : public DisplayManager {
 public:
  using LogLine = std::function<void(const std::string&)>;

  static constexpr std::size_t maxDisplays = 16;

  /// Resolves and caches the active main display at once. `logLine` gets the
  /// reconfiguration lines (standard error when empty).
  explicit MonitorDisplayManager(std::shared_ptr<MonitorSource> source, LogLine logLine = {});

  std::uint32_t activeMainDisplayID() override;
  std::uint32_t displayID(const DesktopRect& containing) override;
  std::vector<DisplayInfo> activeDisplayInfos() override;

  /// Resolves the active main display again, stores it and logs it.
  void handleReconfiguration();

  /// The active main display of `layout`: the primary monitor (else the
  /// first) unless it sleeps; then the first active display that is not
  /// built in, else the first active display, else the sleeping one.
  static std::uint32_t resolveActiveMainDisplayID(const MonitorLayout& layout);
  /// The first `maxDisplays` active monitors, in the window system's order.
  static std::vector<MonitorRecord> activeMonitors(const MonitorLayout& layout);
  /// The panel's own name, else "Built-in Display" or "External Display".
  static std::string displayName(const MonitorRecord& monitor);

 private:
  std::shared_ptr<MonitorSource> source_;  // the window system's monitors
  LogLine logLine_;                        // where reconfiguration lines go
  std::mutex mutex_;                       // guards cachedActiveMainDisplayID_
  std::uint32_t cachedActiveMainDisplayID_ = 0;
};

}  // namespace qmz
