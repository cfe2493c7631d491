/*
 * Finds the installed applications. applicationFolders builds the search folders from
 * XDG_DATA_HOME or HOME and from XDG_DATA_DIRS, and localeKeys turns the locale variables into the
 * suffixes tried for "Name[...]". readDesktopEntries walks each folder, turns each ".desktop" path
 * into an id, and lets the first folder that lists an id decide it. readMainGroup parses only the
 * "[Desktop Entry]" group, readDesktopEntry checks type, hidden state, name and Exec on the
 * unescaped values, and commandArguments splits an Exec line into arguments. Nothing is kept
 * between calls.
 */
#include "desktop/DesktopEntries.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <system_error>

namespace qmz {

namespace {

namespace fs = std::filesystem;

// The size is checked before the file is opened, so an oversized file is never read line by line.
constexpr std::uintmax_t kMaxEntryBytes = 256 * 1024;  // larger files are no desktop entries

bool isIdCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// An empty variable counts as unset, so XDG_DATA_DIRS="" falls back to the default folders.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

/// The escapes of a string value: \s \n \t \r \\ (others are kept as they are).
std::string unescapeValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A backslash as the very last character has nothing to escape and is kept as it is.
    if (value[i] != '\\' || i + 1 == value.size()) {
      out.push_back(value[i]);
      continue;
    }
    switch (value[++i]) {
      case 's': out.push_back(' '); break;
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      case '\\': out.push_back('\\'); break;
      // An unknown escape keeps both characters, so "a\xb" stays "a\xb".
      default:
        out.push_back('\\');
        out.push_back(value[i]);
    }
  }
  return out;
}

// A trailing '\r' is dropped too, so files with CRLF line ends parse like the others.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

/// The key/value pairs of the "[Desktop Entry]" group.
std::optional<std::map<std::string, std::string>> readMainGroup(const fs::path& file) {
  std::error_code error;
  // A failed type or size query sets `error`, and that also rejects the file.
  if (!fs::is_regular_file(file, error) || fs::file_size(file, error) > kMaxEntryBytes || error) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::map<std::string, std::string> values;
  bool inMain = false;
  bool sawMain = false;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view text = trim(line);
    if (text.empty() || text.front() == '#') continue;
    if (text.front() == '[') {
      // A group met before "[Desktop Entry]" is skipped line by line, because inMain stays false
      // for it.
      if (sawMain) break;  // the main group has ended
      inMain = text == "[Desktop Entry]";
      sawMain = inMain;
      continue;
    }
    if (!inMain) continue;
    auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    std::string key(trim(text.substr(0, equals)));
    // The first line for a key wins and later duplicates are ignored. Localized keys such as
    // "Name[de]" stay whole, as keys of their own.
    if (!values.contains(key)) values.emplace(std::move(key), std::string(trim(text.substr(equals + 1))));
  }
  if (!sawMain) return std::nullopt;
  return values;
}

bool isFieldCode(char c) {
  // These are the field codes an Exec line may carry. commandArguments drops them and keeps any
  // other "%x" literally.
  return std::string_view("fFuUdDnNickvm").find(c) != std::string_view::npos;
}

}  // namespace

bool isWellFormedBundleID(std::string_view text) {
  if (text.empty()) return false;
  const char first = text.front();
  // The first character must be a letter, so "9lives" and ".x" fail here.
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return false;
  std::size_t i = 1;
  while (i < text.size() && isIdCharacter(text[i])) ++i;
  // Most desktop-file ids have no dot at all (firefox-esr, vlc); when there
  // are dots, each one needs at least one character after it.
  while (i < text.size()) {
    if (text[i] != '.') return false;
    ++i;
    const std::size_t start = i;
    while (i < text.size() && isIdCharacter(text[i])) ++i;
    // A dot with nothing after it fails here, as in "a." or "a..b".
    if (i == start) return false;
  }
  return true;
}

std::optional<fs::path> userDataFolder() {
  // A relative XDG_DATA_HOME is ignored, and the HOME fallback is used instead.
  if (auto dataHome = environment("XDG_DATA_HOME"); dataHome && fs::path(*dataHome).is_absolute()) return *dataHome;
  if (auto home = environment("HOME")) return fs::path(*home) / ".local" / "share";
  return std::nullopt;
}

std::vector<fs::path> systemDataFolders() {
  std::vector<fs::path> folders;
  std::string dirs = environment("XDG_DATA_DIRS").value_or("/usr/local/share:/usr/share");
  std::size_t start = 0;
  // The `<=` also visits the piece after the last colon. Empty pieces, as in "a::b", become empty
  // relative paths and are dropped below.
  while (start <= dirs.size()) {
    std::size_t colon = dirs.find(':', start);
    if (colon == std::string::npos) colon = dirs.size();
    fs::path folder = dirs.substr(start, colon - start);
    if (folder.is_absolute()) folders.push_back(std::move(folder));
    start = colon + 1;
  }
  return folders;
}

std::vector<fs::path> applicationFolders() {
  std::vector<fs::path> folders;
  // Checked again because the HOME fallback may itself be relative.
  if (auto user = userDataFolder(); user && user->is_absolute()) folders.push_back(*user / "applications");
  for (const auto& folder : systemDataFolders()) folders.push_back(folder / "applications");
  return folders;
}

std::vector<std::string> localeKeys() {
  std::optional<std::string> locale;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if ((locale = environment(name))) break;
  }
  // A C or POSIX locale gives no keys, so only the plain "Name" is used.
  if (!locale || *locale == "C" || *locale == "POSIX") return {};
  std::string text = *locale;
  std::string modifier;
  if (auto at = text.find('@'); at != std::string::npos) {
    modifier = text.substr(at);
    text.erase(at);
  }
  if (auto dot = text.find('.'); dot != std::string::npos) text.erase(dot);
  // The language is the text up to '_', or the whole text when there is none: "de_DE" gives "de",
  // and "de" gives "de".
  std::string language = text.substr(0, text.find('_'));
  std::vector<std::string> keys;
  auto add = [&](const std::string& key) {
    // Duplicates are skipped: "de@euro" has no country, so text and language are both "de" and the
    // keys are just de@euro and de.
    if (!key.empty() && std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
  };
  if (!modifier.empty()) add(text + modifier);
  add(text);
  if (!modifier.empty()) add(language + modifier);
  add(language);
  return keys;
}

std::optional<DesktopEntry> readDesktopEntry(const fs::path& file, std::string id,
                                             const std::vector<std::string>& locales) {
  auto values = readMainGroup(file);
  if (!values) return std::nullopt;
  auto value = [&](const std::string& key) -> std::optional<std::string> {
    auto it = values->find(key);
    if (it == values->end()) return std::nullopt;
    return unescapeValue(it->second);
  };
  // A missing Type compares unequal and rejects the file. Only the exact value "true" hides an
  // entry.
  if (value("Type") != "Application" || value("Hidden") == "true") return std::nullopt;
  std::optional<std::string> name;
  // Locales are tried most specific first. An empty translation is skipped, so the next locale is
  // tried, and at last the plain "Name".
  for (const auto& locale : locales) {
    if ((name = value("Name[" + locale + "]")) && !name->empty()) break;
    name.reset();
  }
  if (!name) name = value("Name");
  auto exec = value("Exec");
  if (!name || name->empty() || !exec || exec->empty()) return std::nullopt;
  DesktopEntry entry;
  entry.id = std::move(id);
  entry.path = file.string();
  entry.name = *name;
  entry.startupWMClass = value("StartupWMClass");
  entry.exec = *exec;
  entry.icon = value("Icon");
  // An empty Icon or Path is treated as absent.
  if (entry.icon && entry.icon->empty()) entry.icon.reset();
  entry.workingFolder = value("Path");
  if (entry.workingFolder && entry.workingFolder->empty()) entry.workingFolder.reset();
  return entry;
}

std::vector<DesktopEntry> readDesktopEntries(const std::vector<fs::path>& folders,
                                             const std::vector<std::string>& locales) {
  std::vector<DesktopEntry> entries;
  // The id is inserted before its file is checked or read, so an earlier folder's hidden,
  // unreadable or ill-formed entry still blocks the same id in later folders.
  std::set<std::string> seen;  // ids decided by an earlier folder (hidden ones included)
  for (const auto& folder : folders) {
    std::error_code error;
    std::vector<std::pair<std::string, fs::path>> found;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
    // An error ends the walk of this folder only; the ids found so far are still used. A missing
    // folder fails in the constructor, and then the loop never runs.
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      // Depth counts from 0 for the folder's own children. Paths deeper than four subfolders are
      // neither read nor descended into.
      if (it.depth() > 4) {
        it.disable_recursion_pending();
        continue;
      }
      const fs::path& file = it->path();
      if (file.extension() != ".desktop") continue;
      std::string relative = file.lexically_relative(folder).string();
      // Subfolders become part of the id: "kde/okular.desktop" gives "kde-okular".
      std::replace(relative.begin(), relative.end(), '/', '-');
      // Eight characters are the length of ".desktop".
      found.emplace_back(relative.substr(0, relative.size() - 8), file);
    }
    // The pairs sort by id first, so which file is tried for an id does not depend on the folder
    // listing.
    std::sort(found.begin(), found.end());  // a stable order, whatever the folder listing's
    for (auto& [id, file] : found) {
      if (!seen.insert(id).second) continue;
      if (!isWellFormedBundleID(id)) continue;
      if (auto entry = readDesktopEntry(file, id, locales)) entries.push_back(std::move(*entry));
    }
  }
  return entries;
}

std::vector<std::string> commandArguments(std::string_view exec) {
  std::vector<std::string> arguments;
  std::string current;
  bool inArgument = false;
  bool literal = false;  // the argument holds more than field codes (an empty "" counts)
  bool quoted = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '\\' && i + 1 < exec.size() && std::string_view("\"`$\\").find(exec[i + 1]) != std::string_view::npos) {
        current.push_back(exec[++i]);
      } else {
        current.push_back(c);
      }
      continue;
    }
    // Unquoted whitespace ends an argument. An argument made only of field codes, such as "%U", is
    // dropped, while `""` survives as an empty argument because the quote set `literal`.
    if (c == ' ' || c == '\t' || c == '\n') {
      if (inArgument && literal) arguments.push_back(current);
      current.clear();
      inArgument = literal = false;
      continue;
    }
    inArgument = true;
    if (c == '"') {
      quoted = literal = true;
    } else if (c == '%' && i + 1 < exec.size()) {
      const char code = exec[++i];
      if (code == '%') {
        current.push_back('%');
        literal = true;
      } else if (!isFieldCode(code)) {
        current.push_back('%');
        current.push_back(code);
        literal = true;
      }
      // a field code stands for files, addresses or the entry itself: none are passed
    } else {
      current.push_back(c);
      literal = true;
    }
  }
  // An unclosed quote rejects the whole command line, even its complete arguments.
  if (quoted) return {};
  // An argument that was nothing but field codes disappears entirely.
  if (inArgument && literal) arguments.push_back(std::move(current));
  return arguments;
}

}  // namespace qmz
