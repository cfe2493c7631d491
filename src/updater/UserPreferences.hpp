#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qmz {

/// The user's small settings by key, as the updater's pieces see them. The
/// application hands in an adapter over its own preferences file, so one
/// file has one writer. Implementations are thread-safe.
class UserPreferences {
 public:
  virtual ~UserPreferences() = default;
  virtual std::optional<std::string> string(std::string_view key) const = 0;
  virtual void setString(std::string_view key, std::string value) = 0;
};

/// In-memory preferences for tests.
class MemoryPreferences final : public UserPreferences {
 public:
  std::optional<std::string> string(std::string_view key) const override {
    std::lock_guard lock(mutex_);
    auto it = strings_.find(key);
    if (it == strings_.end()) return std::nullopt;
    return it->second;
  }
  void setString(std::string_view key, std::string value) override {
    std::lock_guard lock(mutex_);
    strings_.insert_or_assign(std::string(key), std::move(value));
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> strings_;  // key -> value
};

}  // namespace qmz
