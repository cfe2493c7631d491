#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qmz {

/// The user's small settings by key (last update check, last seen release
/// notes, …). Implementations are thread-safe.
class UserPreferences {
 public:
  virtual ~UserPreferences() = default;
  virtual std::optional<std::string> string(std::string_view key) const = 0;
  virtual void setString(std::string_view key, std::string value) = 0;
  virtual std::optional<double> number(std::string_view key) const = 0;
  virtual void setNumber(std::string_view key, double value) = 0;
};

/// Preferences in one JSON object file, written atomically (0600 in a 0700
/// folder) on each change. A missing or damaged file reads as empty; a value
/// of another type reads as absent. A failed write keeps the value in memory
/// and is reported on standard error.
class JsonPreferencesFile final : public UserPreferences {
 public:
  explicit JsonPreferencesFile(std::filesystem::path file);

  /// `$XDG_CONFIG_HOME` (absolute, else ~/.config) + "/QuillmereHost/preferences.json".
  static std::filesystem::path defaultLocation();

  std::optional<std::string> string(std::string_view key) const override;
  void setString(std::string_view key, std::string value) override;
  std::optional<double> number(std::string_view key) const override;
  void setNumber(std::string_view key, double value) override;

 private:
  void store(std::string_view key, const std::string& jsonValue);

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> values_;  // key -> JSON text of the value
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
  std::optional<double> number(std::string_view key) const override {
    std::lock_guard lock(mutex_);
    auto it = numbers_.find(key);
    if (it == numbers_.end()) return std::nullopt;
    return it->second;
  }
  void setNumber(std::string_view key, double value) override {
    std::lock_guard lock(mutex_);
    numbers_.insert_or_assign(std::string(key), value);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> strings_;
  std::map<std::string, double, std::less<>> numbers_;
};

}  // namespace qmz
