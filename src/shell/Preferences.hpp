#pragma once

// The application's preferences: one JSON object in
// `$XDG_CONFIG_HOME/QuillmereHost/preferences.json`, read once and written
// atomically on every change.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "updater/UserPreferences.hpp"

namespace qmz {

/// Thread-safe; a failed write is reported on standard error and keeps the
/// value in memory, so the running program still sees what the user chose.
/// The desktop program hands this one store to the updater too, so one
/// object owns the file.
class Preferences final : public UserPreferences {
 public:
  explicit Preferences(std::filesystem::path file);
  Preferences(const Preferences&) = delete;
  Preferences& operator=(const Preferences&) = delete;

  /// The process-wide store in the user's configuration folder.
  static Preferences& standard();
  static std::shared_ptr<Preferences> standardShared();
  /// `$XDG_CONFIG_HOME/QuillmereHost` (absolute), else `~/.config/QuillmereHost`.
  static std::filesystem::path configDirectory();

  std::optional<std::string> string(std::string_view key) const override;
  std::optional<double> number(std::string_view key) const;
  /// Absent or not a boolean gives false.
  bool boolean(std::string_view key) const;
  bool contains(std::string_view key) const;

  void setString(std::string_view key, std::string value) override;
  void setNumber(std::string_view key, double value);
  void setBool(std::string_view key, bool value);
  void remove(std::string_view key);

  const std::filesystem::path& file() const { return file_; }

 private:
  void save(std::unique_lock<std::mutex>& lock);

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  nlohmann::json values_;              // always an object
  unsigned long generation_ = 0;       // bumped by every change, under mutex_
  std::mutex writeMutex_;              // serialises file writes
  unsigned long writtenGeneration_ = 0;  // newest change on disk, under writeMutex_
};

}  // namespace qmz
