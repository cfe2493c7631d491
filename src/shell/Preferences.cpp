/*
 * Holds the preferences as one JSON object in memory, guarded by mutex_. The constructor loads it
 * once, and every setter and remove rewrites the whole file. Readers lock, look the key up and
 * check its JSON type. Writers change values_ under the lock and hand the lock to save(). save()
 * takes the text, releases the value lock and writes under writeMutex_, numbering each snapshot so
 * an older snapshot does not replace a newer one.
 */
#include "shell/Preferences.hpp"

#include <cstdlib>
#include <iostream>

#include "base/LogText.hpp"
#include "base/PrivateFiles.hpp"

namespace qmz {

Preferences::Preferences(std::filesystem::path file) : file_(std::move(file)), values_(nlohmann::json::object()) {
  try {
    if (auto text = readFileIfPresent(file_)) {
      // Parsed without exceptions. Malformed text yields a discarded value, and a top-level array
      // or scalar is no object either, so in all these cases the empty object stays.
      auto parsed = nlohmann::json::parse(*text, nullptr, false);
      if (parsed.is_object()) values_ = std::move(parsed);
    }
  } catch (const std::exception& e) {
    std::cerr << "[Preferences] read failed: " << escapeForLog(e.what()) << "\n";
  }
}

std::shared_ptr<Preferences> Preferences::standardShared() {
  // A function-local static, created on first call and shared by standard() and every later
  // caller.
  static const std::shared_ptr<Preferences> preferences =
      std::make_shared<Preferences>(configDirectory() / "preferences.json");
  return preferences;
}

Preferences& Preferences::standard() { return *standardShared(); }

std::filesystem::path Preferences::configDirectory() { return configHome() / "QuillmereHost"; }

std::optional<std::string> Preferences::string(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  // A key holding another type counts as absent; for example, "5" stored as a string gives nullopt
  // from number().
  if (it == values_.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool Preferences::boolean(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  return it != values_.end() && it->is_boolean() && it->get<bool>();
}

bool Preferences::contains(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return values_.contains(key);
}

std::optional<double> Preferences::number(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end() || !it->is_number()) return std::nullopt;
  // Integers pass is_number too and come back converted to double.
  return it->get<double>();
}

void Preferences::setNumber(std::string_view key, double value) {
  std::unique_lock lock(mutex_);
  // Replaces a value of any type under that key.
  values_[std::string(key)] = value;
  save(lock);
}

void Preferences::setString(std::string_view key, std::string value) {
  std::unique_lock lock(mutex_);
  values_[std::string(key)] = std::move(value);
  save(lock);
}

void Preferences::setBool(std::string_view key, bool value) {
  std::unique_lock lock(mutex_);
  values_[std::string(key)] = value;
  save(lock);
}

void Preferences::remove(std::string_view key) {
  std::unique_lock lock(mutex_);
  values_.erase(std::string(key));
  save(lock);
}

void Preferences::save(std::unique_lock<std::mutex>& lock) {
  // The text is taken under the value lock; the file is written outside it,
  // and a write older than one already on disk is skipped.
  const auto generation = ++generation_;
  const std::string text = values_.dump(2) + "\n";
  lock.unlock();
  std::lock_guard write(writeMutex_);
  // Example: change A takes generation 1 and change B takes 2. If B reaches the file first,
  // writtenGeneration_ becomes 2, and A sees 1 ≤ 2 and returns without writing.
  if (generation <= writtenGeneration_) return;
  writtenGeneration_ = generation;
  try {
    // The folder is created on every save. A failure is only logged, and the generation has
    // already advanced, so that snapshot is not retried; the next change writes the full state.
    createPrivateDirectories(file_.parent_path());
    writeFileAtomically(file_, text);
  } catch (const std::exception& e) {
    std::cerr << "[Preferences] write failed: " << escapeForLog(e.what()) << "\n";
  }
}

}  // namespace qmz
