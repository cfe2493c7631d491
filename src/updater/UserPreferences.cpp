/*
 * Keeps preferences in a JSON object file, holding each value in memory as its serialized JSON
 * text under its key. The constructor loads the file once. Each read parses the stored text back
 * and returns nothing when the key is absent or holds another JSON type. Each set replaces one
 * value under the mutex, rebuilds the whole document from every held value and writes it
 * atomically. Load and write failures are logged to standard error rather than thrown.
 */
#include "updater/UserPreferences.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "base/PrivateFiles.hpp"
#include "protocol/Json.hpp"

namespace qmz {
namespace fs = std::filesystem;

JsonPreferencesFile::JsonPreferencesFile(fs::path file) : file_(std::move(file)) {
  try {
    auto text = readFileIfPresent(file_);
    // A missing file means no preferences.
    if (!text) return;
    Json document = parseJson(*text);
    // Valid JSON that is not an object, such as an array, is ignored and leaves no values.
    if (!document.is_object()) return;
    for (const auto& [key, value] : document.items()) values_.emplace(key, value.dump());
  } catch (const std::exception& error) {
    std::cerr << "[Preferences] cannot read " << file_.string() << ": " << error.what() << '\n';
    // Drops anything loaded before the failure, so a bad file never yields a partial set.
    values_.clear();
  }
}

fs::path JsonPreferencesFile::defaultLocation() {
  fs::path base;
  // XDG_CONFIG_HOME counts only when it is absolute; a relative or empty value falls through to
  // HOME.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && home[0] != '\0') {
    base = fs::path(home) / ".config";
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
    base = fs::path(pw->pw_dir) / ".config";
  } else {
    // Last resort: a path relative to the working directory.
    base = ".config";
  }
  // With HOME=/home/u and no XDG_CONFIG_HOME this gives
  // /home/u/.config/QuillmereHost/preferences.json.
  return base / "QuillmereHost" / "preferences.json";
}

std::optional<std::string> JsonPreferencesFile::string(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  Json value = Json::parse(it->second);
  // A key stored as a number reads as absent here, just as a string does in number().
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

std::optional<double> JsonPreferencesFile::number(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  Json value = Json::parse(it->second);
  // Integers read back as double: a stored 3 returns 3.0.
  if (!value.is_number()) return std::nullopt;
  return value.get<double>();
}

void JsonPreferencesFile::setString(std::string_view key, std::string value) {
  store(key, Json(std::move(value)).dump());
}

void JsonPreferencesFile::setNumber(std::string_view key, double value) {
  store(key, Json(value).dump());
}

void JsonPreferencesFile::store(std::string_view key, const std::string& jsonValue) {
  std::string text;
  {
    std::lock_guard lock(mutex_);
    values_.insert_or_assign(std::string(key), jsonValue);
    Json document = Json::object();
    for (const auto& [name, value] : values_) document[name] = Json::parse(value);
    // The text is produced under the lock, so it is a consistent snapshot even though the write
    // happens after the lock is released.
    text = document.dump(2);
  }
  // Written outside the lock; two writers racing both write a whole file,
  // and the later one holds every value the earlier one did.
  try {
    createPrivateDirectories(file_.parent_path());
    writeFileAtomically(file_, text + "\n");
  } catch (const std::exception& error) {
    // After a failed write the new value is still kept in memory and is read back as usual, but
    // the file keeps its earlier contents.
    std::cerr << "[Preferences] cannot write " << file_.string() << ": " << error.what() << '\n';
  }
}

}  // namespace qmz
