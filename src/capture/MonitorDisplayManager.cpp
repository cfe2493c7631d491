/*
 * Applies the display rules to layouts read from a MonitorSource. The active monitors are the
 * first 16 lit ones. The active main display is resolved from a layout and cached, and a rectangle
 * lookup picks the active monitor it overlaps most. Only the cached ID is under the mutex, and
 * every other call reads a fresh layout. So displayID() and activeDisplayInfos() can see a newer
 * layout than the cache until handleReconfiguration() runs.
 */
#include "capture/MonitorDisplayManager.hpp"

#include <algorithm>
#include <cstdio>

namespace qmz {
namespace {

// The intersection's area, 0 when the rectangles only touch or lie apart; 100 × 100 squares at
// (0,0) and (50,50) overlap in 50 × 50 = 2500.
double overlapArea(const DesktopRect& a, const DesktopRect& b) {
  const double width = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
  const double height = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
  if (width <= 0 || height <= 0) return 0;
  return width * height;
}

}  // namespace

MonitorDisplayManager::MonitorDisplayManager(std::shared_ptr<MonitorSource> source, LogLine logLine)
    : source_(std::move(source)), logLine_(std::move(logLine)) {
  if (!logLine_) {
    logLine_ = [](const std::string& line) {
      std::fputs((line + "\n").c_str(), stderr);
      std::fflush(stderr);
    };
  }
  cachedActiveMainDisplayID_ = resolveActiveMainDisplayID(source_->layout());
}

std::uint32_t MonitorDisplayManager::activeMainDisplayID() {
  std::lock_guard lock(mutex_);
  return cachedActiveMainDisplayID_;
}

std::uint32_t MonitorDisplayManager::displayID(const DesktopRect& containing) {
  const std::vector<MonitorRecord> active = activeMonitors(source_->layout());
  // Stays the cached main display when nothing is active or nothing overlaps, because bestArea
  // starts at 0 and only a positive area replaces it.
  std::uint32_t result = activeMainDisplayID();
  if (active.empty()) return result;
  double bestArea = 0;
  for (const MonitorRecord& monitor : active) {
    const double area = overlapArea(monitor.bounds, containing);
    if (area > bestArea) {  // strictly greater: a tie stays with the earlier display
      bestArea = area;
      result = monitor.id;
    }
  }
  return result;
}

std::vector<DisplayManager::DisplayInfo> MonitorDisplayManager::activeDisplayInfos() {
  const std::vector<MonitorRecord> active = activeMonitors(source_->layout());
  const std::uint32_t mainID = activeMainDisplayID();  // once, so every record agrees
  std::vector<DisplayInfo> infos;
  infos.reserve(active.size());
  for (const MonitorRecord& monitor : active) {
    infos.push_back({monitor.id, displayName(monitor), monitor.bounds, monitor.id == mainID, monitor.isBuiltIn});
  }
  return infos;
}

void MonitorDisplayManager::handleReconfiguration() {
  const std::uint32_t resolved = resolveActiveMainDisplayID(source_->layout());
  {
    std::lock_guard lock(mutex_);
    cachedActiveMainDisplayID_ = resolved;
  }
  logLine_("[DisplayManager] ディスプレイ構成変更検知: activeMain=" + std::to_string(resolved));
}

std::uint32_t MonitorDisplayManager::resolveActiveMainDisplayID(const MonitorLayout& layout) {
  const MonitorRecord* main = nullptr;
  for (const MonitorRecord& monitor : layout.monitors) {
    if (monitor.isPrimary) {
      main = &monitor;
      break;
    }
  }
  if (!main && !layout.monitors.empty()) main = &layout.monitors.front();
  const std::uint32_t mainID = main ? main->id : 0;
  // With screenAsleep set the main counts as asleep even when lit, so the choice falls to the
  // active list.
  const bool mainAsleep = !main || layout.screenAsleep || !main->isActive;
  if (!mainAsleep) return mainID;

  const std::vector<MonitorRecord> active = activeMonitors(layout);
  for (const MonitorRecord& monitor : active) {
    if (!monitor.isBuiltIn) return monitor.id;
  }
  if (!active.empty()) return active.front().id;
  // With no active monitor this is the sleeping main's ID, or 0 for an empty layout.
  return mainID;
}

std::vector<MonitorRecord> MonitorDisplayManager::activeMonitors(const MonitorLayout& layout) {
  std::vector<MonitorRecord> active;
  for (const MonitorRecord& monitor : layout.monitors) {
    if (!monitor.isActive) continue;
    active.push_back(monitor);
    if (active.size() == maxDisplays) break;
  }
  return active;
}

std::string MonitorDisplayManager::displayName(const MonitorRecord& monitor) {
  if (!monitor.productName.empty()) return monitor.productName;
  return monitor.isBuiltIn ? "Built-in Display" : "External Display";
}

}  // namespace qmz
