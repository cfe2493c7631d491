/*
 * Parses strings files of "key" = "value"; entries into sorted maps and serves them by language
 * from a folder. Each language's table is loaded once under a mutex and kept for the bundle's
 * lifetime. table() takes the first existing "<lang>.lproj" among the exact language, its part
 * before a dash, and "en", and localizedString falls back to the key itself. The host language
 * comes from the locale environment variables.
 */
#include "runtime/ResourceBundle.hpp"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

namespace qmz {
namespace {

// UTF-8 encoding: one byte below 0x80, two below 0x800, three below 0x10000, else four. Example:
// 0xE9 gives 0xC3 0xA9. quoted reads at most four hex digits, so its code points stay at or below
// 0xFFFF.
void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The -1 result for a non-hex character is what ends quoted's digit loop.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// A cursor over a strings file.
struct Scanner {
  std::string_view text;
  std::size_t at = 0;

  bool done() const { return at >= text.size(); }

  void skipBlanksAndComments() {
    while (!done()) {
      char c = text[at];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++at;
      } else if (text.substr(at, 2) == "/*") {
        auto end = text.find("*/", at + 2);
        at = end == std::string_view::npos ? text.size() : end + 2;
      } else if (text.substr(at, 2) == "//") {
        auto end = text.find('\n', at);
        at = end == std::string_view::npos ? text.size() : end + 1;
      } else {
        return;
      }
    }
  }

  /// Reads a quoted string; false when there is none here.
  bool quoted(std::string& out) {
    skipBlanksAndComments();
    if (done() || text[at] != '"') return false;
    ++at;
    out.clear();
    while (!done()) {
      char c = text[at++];
      if (c == '"') return true;
      // A backslash that is the last character of the text is kept as itself.
      if (c != '\\' || done()) {
        out.push_back(c);
        continue;
      }
      char e = text[at++];
      switch (e) {
        case 'n': out.push_back('\n'); break;
        case 't': out.push_back('\t'); break;
        case 'r': out.push_back('\r'); break;
        case 'u': case 'U': {
          std::uint32_t cp = 0;
          std::size_t digits = 0;
          while (digits < 4 && !done() && hexDigit(text[at]) >= 0) {
            cp = cp * 16 + static_cast<std::uint32_t>(hexDigit(text[at]));
            ++at;
            ++digits;
          }
          appendUtf8(out, cp);
          break;
        }
        default: out.push_back(e); break;  // \" \\ and anything else as itself
      }
    }
    // An unterminated string counts as no string, so the parser treats the entry as broken.
    return false;
  }

  bool symbol(char c) {
    skipBlanksAndComments();
    if (done() || text[at] != c) return false;
    ++at;
    return true;
  }

  /// Skips to just after the next ";" (recovery from a broken entry).
  void skipEntry() {
    auto end = text.find(';', at);
    at = end == std::string_view::npos ? text.size() : end + 1;
  }
};

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

std::map<std::string, std::string, std::less<>> parseStringsTable(std::string_view text) {
  std::map<std::string, std::string, std::less<>> table;
  // Drops a leading UTF-8 byte order mark.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  Scanner scan{text};
  std::string key;
  std::string value;
  for (;;) {
    scan.skipBlanksAndComments();
    if (scan.done()) break;
    // On failure, scanning returns to the entry's start and skips to the first ";" after it. If
    // there is no ";", scanning skips to the end of the text.
    std::size_t start = scan.at;
    if (scan.quoted(key) && scan.symbol('=') && scan.quoted(value) && scan.symbol(';')) {
      // When a key is repeated, the later entry wins.
      table.insert_or_assign(key, value);
      continue;
    }
    scan.at = start;
    scan.skipEntry();
  }
  return table;
}

std::string currentLanguage() {
  const char* locale = nullptr;
  // The first variable that is set and not empty decides; later ones are not read.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') {
      locale = value;
      break;
    }
  }
  if (locale == nullptr) return "en";
  std::string text(locale);
  // Cuts off the codeset and modifier: "ja_JP.UTF-8" gives "ja_JP", and "sr_RS@latin" gives
  // "sr_RS".
  text = text.substr(0, text.find_first_of(".@"));
  if (text.empty() || text == "C" || text == "POSIX") return "en";
  auto underscore = text.find('_');
  // Only the first underscore becomes a dash, so "ja_JP" gives "ja-JP".
  if (underscore != std::string::npos) text[underscore] = '-';
  return text;
}

ResourceBundle::ResourceBundle(std::filesystem::path root) : root_(std::move(root)) {}

// The returned reference points into tables_. std::map keeps references valid across later
// insertions, so it remains usable after the lock is released.
const ResourceBundle::Table& ResourceBundle::table(const std::string& language) const {
  std::lock_guard lock(mutex_);
  auto found = tables_.find(language);
  if (found != tables_.end()) return found->second;
  // "pt-BR" falls back to "pt", then to the English table.
  std::vector<std::string> choices{language};
  if (auto dash = language.find('-'); dash != std::string::npos) {
    choices.push_back(language.substr(0, dash));
  }
  choices.emplace_back("en");
  Table loaded;
  for (const auto& choice : choices) {
    auto folder = root_ / (choice + ".lproj");
    std::error_code ec;
    // A missing language folder moves on to the next choice. A folder whose Localizable.strings is
    // absent or unreadable reads as empty text, giving an empty table that still ends the search.
    if (!std::filesystem::is_directory(folder, ec)) continue;
    loaded = parseStringsTable(readFile(folder / "Localizable.strings"));
    break;
  }
  // Cached under the requested language even when empty, so later lookups for it do not touch the
  // disk.
  return tables_.emplace(language, std::move(loaded)).first->second;
}

std::string ResourceBundle::localizedString(std::string_view key, std::string_view language) const {
  const Table& strings = table(std::string(language));
  auto found = strings.find(key);
  return found == strings.end() ? std::string(key) : found->second;
}

std::optional<std::filesystem::path> ResourceBundle::resource(std::string_view name) const {
  auto path = root_ / std::string(name);
  std::error_code ec;
  // A filesystem error counts as absence.
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  return path;
}

}  // namespace qmz
