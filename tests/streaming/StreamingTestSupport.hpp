#pragma once

// Small stand-ins shared by the streaming tests.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/Clock.hpp"
#include "capture/DisplayManager.hpp"
#include "desktop/WindowBoundsLookup.hpp"
#include "runtime/HostState.hpp"
#include "protocol/SignalingRecords.hpp"
#include "streaming/RtcAdapter.hpp"

namespace qmz::testing {

/// The screen a phone describes in its offer in the tests of its control
/// messages.
inline ClientInfo phoneScreen() { return ClientInfo{1170, 2532, 3.0, std::nullopt}; }

/// What such a phone sends on its control channel while it streams: its
/// screen description with the offer's values and with new ones, then every
/// preset, each followed by the offer's description again (which then
/// changes nothing but the bitrate).
inline std::vector<std::string> screenDescriptionsAndPresets() {
  const std::string sameAsOffer =
      R"({"type":"client_info","payload":{"screen_width":1170,"screen_height":2532,"scale_factor":3}})";
  const std::string changed =
      R"({"type":"client_info","payload":{"screen_width":390,"screen_height":844,"scale_factor":3}})";
  std::vector<std::string> messages{sameAsOffer, changed, changed, sameAsOffer, sameAsOffer};
  for (auto preset : allCases<QualityPreset>()) {
    messages.push_back(R"({"type":"quality_preset","payload":")" + std::string(rawValue(preset)) + R"("})");
    messages.push_back(sameAsOffer);
  }
  return messages;
}

/// A session that never expires, for offers whose session is not the point.
inline HostSession lastingSession() { return HostSession{Uuid::random(), Date::max()}; }

/// A fixed set of displays; the first is the main display.
class StaticDisplayManager final : public DisplayManager {
 public:
  explicit StaticDisplayManager(std::vector<DisplayInfo> displays) : displays_(std::move(displays)) {}
  std::uint32_t activeMainDisplayID() override { return displays_.empty() ? 0 : displays_.front().id; }
  std::uint32_t displayID(const DesktopRect& rect) override {
    std::uint32_t best = activeMainDisplayID();
    double bestArea = 0;
    for (const auto& d : displays_) {
      double w = std::min(rect.x + rect.width, d.bounds.x + d.bounds.width) - std::max(rect.x, d.bounds.x);
      double h = std::min(rect.y + rect.height, d.bounds.y + d.bounds.height) - std::max(rect.y, d.bounds.y);
      if (w > 0 && h > 0 && w * h > bestArea) {
        bestArea = w * h;
        best = d.id;
      }
    }
    return best;
  }
  std::vector<DisplayInfo> activeDisplayInfos() override { return displays_; }

 private:
  std::vector<DisplayInfo> displays_;
};

inline std::shared_ptr<StaticDisplayManager> oneDisplay(double width, double height, std::uint32_t id = 1) {
  DisplayManager::DisplayInfo info;
  info.id = id;
  info.name = "Test Display";
  info.bounds = DesktopRect{0, 0, width, height};
  info.isMain = true;
  return std::make_shared<StaticDisplayManager>(std::vector<DisplayManager::DisplayInfo>{info});
}

/// Window frames set by the test.
class StaticWindowBounds final : public WindowBoundsLookup {
 public:
  std::optional<DesktopRect> bounds(std::uint32_t windowID) override {
    std::lock_guard lock(mutex_);
    auto it = frames_.find(windowID);
    if (it == frames_.end()) return std::nullopt;
    return it->second;
  }
  void set(std::uint32_t windowID, DesktopRect frame) {
    std::lock_guard lock(mutex_);
    frames_[windowID] = frame;
  }
  void remove(std::uint32_t windowID) {
    std::lock_guard lock(mutex_);
    frames_.erase(windowID);
  }
  std::optional<DesktopPoint> pointer() override {
    std::lock_guard lock(mutex_);
    return pointer_;
  }
  void setPointer(std::optional<DesktopPoint> at) {
    std::lock_guard lock(mutex_);
    pointer_ = at;
  }

 private:
  std::mutex mutex_;
  std::map<std::uint32_t, DesktopRect> frames_;
  std::optional<DesktopPoint> pointer_;
};

/// The process's real clock as a shared pointer.
inline std::shared_ptr<const Clock> systemClock() {
  return std::shared_ptr<const Clock>(&SystemClock::shared(), [](const Clock*) {});
}

/// A number of the first statistic of `type` (video kind where the
/// statistic has one), or nothing.
inline std::optional<double> statNumber(const std::vector<RtcStatistic>& report, const std::string& type,
                                        const std::string& key) {
  for (const auto& s : report) {
    if (s.type != type) continue;
    auto kind = s.values.find("kind");
    if (kind != s.values.end() && std::get_if<std::string>(&kind->second) &&
        std::get<std::string>(kind->second) != "video") {
      continue;
    }
    auto it = s.values.find(key);
    if (it == s.values.end()) continue;
    if (auto* d = std::get_if<double>(&it->second)) return *d;
    if (auto* i = std::get_if<std::int64_t>(&it->second)) return static_cast<double>(*i);
    if (auto* u = std::get_if<std::uint64_t>(&it->second)) return static_cast<double>(*u);
  }
  return std::nullopt;
}

}  // namespace qmz::testing
