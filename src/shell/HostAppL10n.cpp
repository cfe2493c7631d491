/*
 * Decides which language the program's texts are shown in and looks texts up in the application's
 * resource bundle. One process-wide L10nState, guarded by its mutex, holds the replaceable
 * preference store, the preferred-language source and the language observers; each accessor copies
 * what it needs under the lock and does its work outside it. resolvedLanguageCode feeds the stored
 * override, the preferred languages and the bundle's <code>.lproj folders to resolveLanguageCode,
 * and text reads the key from that folder. The bundle's location is searched for once per process.
 */
#include "shell/HostAppL10n.hpp"

#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>

#include "base/LogText.hpp"
#include "runtime/ResourceBundle.hpp"
#include "runtime/ZiziZuvCoreResources.hpp"
#include "shell/Preferences.hpp"

#ifndef QMZ_APP_BUNDLE_BUILD_PATH
// An empty path is not a directory, so without this definition the build-tree fallback in
// location() finds nothing.
#define QMZ_APP_BUNDLE_BUILD_PATH ""
#endif

namespace qmz {
namespace {

struct L10nState {
  std::mutex mutex;
  Preferences* preferences = nullptr;                             // null: the standard store
  std::function<std::vector<std::string>()> preferredLanguages;  // empty: the system's
  // Tokens only grow, so iterating the map calls observers in the order they were added.
  std::map<int, std::function<void()>> observers;
  int nextToken = 1;
};

// A function-local static, built on first use; C++ makes that first construction thread-safe.
L10nState& state() {
  static L10nState shared;
  return shared;
}

// Looping while start <= size keeps the piece after the last separator, and empty pieces are
// dropped: "en-US" gives {"en", "US"}, "ja--JP-" gives {"ja", "JP"}, "" gives nothing.
std::vector<std::string> splitDropEmpty(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) pieces.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

// The error_code overload makes an unreadable path count as absent instead of throwing.
bool bundleHasFolder(const std::string& code) {
  if (code.empty()) return false;
  std::error_code ec;
  return std::filesystem::is_directory(ZiziZuvAppResources::bundle().root() / (code + ".lproj"), ec);
}

}  // namespace

std::string resolveLanguageCode(const std::optional<std::string>& overrideCode,
                                const std::vector<std::string>& preferredLanguages,
                                const std::function<bool(const std::string&)>& hasStringsFolder) {
  // An override the bundle lacks falls to "en", not to the preferred languages.
  if (overrideCode) return hasStringsFolder(*overrideCode) ? *overrideCode : "en";
  for (const auto& entry : preferredLanguages) {
    auto pieces = splitDropEmpty(entry, '-');
    // "ja-JP" is tried as "ja"; an entry made only of dashes has no pieces and is tried unchanged.
    std::string base = pieces.empty() ? entry : pieces.front();
    if (hasStringsFolder(base)) return base;
  }
  return "en";
}

Preferences& HostAppL10n::preferences() {
  Preferences* chosen;
  {
    // Only the pointer is read under the lock; the store is used after the lock is released.
    std::lock_guard lock(state().mutex);
    chosen = state().preferences;
  }
  return chosen != nullptr ? *chosen : Preferences::standard();
}

void HostAppL10n::usePreferences(Preferences* preferences) {
  std::lock_guard lock(state().mutex);
  state().preferences = preferences;
}

void HostAppL10n::usePreferredLanguages(std::function<std::vector<std::string>()> source) {
  std::lock_guard lock(state().mutex);
  state().preferredLanguages = std::move(source);
}

std::optional<std::string> HostAppL10n::languageOverrideCode() {
  auto stored = preferences().string(kOverrideKey);
  if (!stored || stored->empty() || *stored == "system") return std::nullopt;
  return stored;
}

void HostAppL10n::setLanguageOverride(const std::optional<std::string>& code) {
  if (code && !code->empty()) {
    preferences().setString(kOverrideKey, *code);
  } else {
    preferences().remove(kOverrideKey);
  }
  // Observers are copied under the lock and called outside it, so one may add or remove observers
  // or change the language again without deadlocking on the non-recursive mutex.
  std::vector<std::function<void()>> toCall;
  {
    std::lock_guard lock(state().mutex);
    for (auto& [token, observer] : state().observers) toCall.push_back(observer);
  }
  for (auto& observer : toCall) observer();
}

int HostAppL10n::addLanguageObserver(std::function<void()> observer) {
  std::lock_guard lock(state().mutex);
  // Tokens start at 1 and rise with each registration.
  int token = state().nextToken++;
  state().observers.emplace(token, std::move(observer));
  return token;
}

void HostAppL10n::removeLanguageObserver(int token) {
  std::lock_guard lock(state().mutex);
  state().observers.erase(token);
}

std::vector<std::string> HostAppL10n::systemPreferredLanguages() {
  std::vector<std::string> languages;
  if (const char* list = std::getenv("LANGUAGE"); list != nullptr) {
    for (auto& entry : splitDropEmpty(list, ':')) {
      // "ja_JP.UTF-8" is cut at the first '.' or '@' to "ja_JP", then becomes "ja-JP"; "sr@latin"
      // becomes "sr".
      entry = entry.substr(0, entry.find_first_of(".@"));
      for (auto& c : entry) {
        if (c == '_') c = '-';
      }
      if (!entry.empty()) languages.push_back(entry);
    }
  }
  // The locale entry is appended last even when LANGUAGE already named it.
  languages.push_back(currentLanguage());
  return languages;
}

std::string HostAppL10n::resolvedLanguageCode() {
  std::function<std::vector<std::string>()> source;
  {
    std::lock_guard lock(state().mutex);
    source = state().preferredLanguages;
  }
  // An empty source means the system's list.
  auto preferred = source ? source() : systemPreferredLanguages();
  return resolveLanguageCode(languageOverrideCode(), preferred, bundleHasFolder);
}

std::string HostAppL10n::text(std::string_view key) {
  const ResourceBundle& bundle = ZiziZuvAppResources::bundle();
  std::string code = resolvedLanguageCode();
  if (!bundleHasFolder(code)) code = "en";
  return bundle.localizedString(key, code);
}

std::string HostAppL10n::format(std::string_view key, const std::vector<FormatArgument>& arguments) {
  return formatText(text(key), arguments);
}

namespace ZiziZuvAppResources {

const std::optional<std::filesystem::path>& location() {
  // Runs once; the answer, including "nowhere", is kept for the whole process, so a bundle that
  // appears later is not seen.
  static const std::optional<std::filesystem::path> found = []() {
    const auto exeFolder = ZiziZuvCoreResources::executableFolder();
    auto inInstall = ZiziZuvCoreResources::resolveBundle(
        kBundleName, exeFolder, ZiziZuvCoreResources::installedDataFolder(exeFolder));
    if (inInstall) return inInstall;
    std::error_code ec;
    if (std::filesystem::is_directory(QMZ_APP_BUNDLE_BUILD_PATH, ec)) {
      return std::optional<std::filesystem::path>(QMZ_APP_BUNDLE_BUILD_PATH);
    }
    return std::optional<std::filesystem::path>();
  }();
  return found;
}

std::string missingLine() {
  const auto exeFolder = ZiziZuvCoreResources::executableFolder();
  return "cannot find the program's resources: no " + std::string(kBundleName) + " in " +
         escapeForLog(ZiziZuvCoreResources::installedDataFolder(exeFolder).lexically_normal().string()) +
         " nor beside " + escapeForLog(exeFolder.string());
}

const ResourceBundle& bundle() {
  static const std::unique_ptr<ResourceBundle> resolved = []() {
    if (const auto& found = location()) return std::make_unique<ResourceBundle>(*found);
    // The program checks first and ends with this line; anything else gets
    // the keys instead of the texts.
    std::cerr << missingLine() << "\n";
    // The path does not exist, so the bundle has no language folders; text falls to "en" and gets
    // the keys back.
    return std::make_unique<ResourceBundle>(ZiziZuvCoreResources::installedDataFolder(
        ZiziZuvCoreResources::executableFolder()) / kBundleName);
  }();
  return *resolved;
}

std::optional<std::filesystem::path> resource(std::string_view relativePath) {
  return bundle().resource(relativePath);
}

}  // namespace ZiziZuvAppResources
}  // namespace qmz
