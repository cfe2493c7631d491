#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qmz {

/// A folder of resources with localisation tables in
/// "<language>.lproj/Localizable.strings" (lines of "key" = "value";).
class ResourceBundle {
 public:
  explicit ResourceBundle(std::filesystem::path root);
  ResourceBundle(const ResourceBundle&) = delete;
  ResourceBundle& operator=(const ResourceBundle&) = delete;

  const std::filesystem::path& root() const { return root_; }

  /// The text for `key` in the table for `language` ("ja", "pt-BR"); the
  /// English table when the bundle has none for that language; the key
  /// itself when the table lacks it.
  std::string localizedString(std::string_view key, std::string_view language) const;

  /// A file or folder inside the bundle, when it exists.
  std::optional<std::filesystem::path> resource(std::string_view name) const;

 private:
  using Table = std::map<std::string, std::string, std::less<>>;
  const Table& table(const std::string& language) const;

  std::filesystem::path root_;
  mutable std::mutex mutex_;
  mutable std::map<std::string, Table, std::less<>> tables_;  // loaded once per language
};

/// Reads a Localizable.strings text: "key" = "value"; entries with C
/// escapes (\" \\ \n \t \uXXXX), block and line comments. Broken entries
/// are skipped.
std::map<std::string, std::string, std::less<>> parseStringsTable(std::string_view text);

/// The host's language from LC_ALL, LC_MESSAGES, LANG (first one set):
/// "ja_JP.UTF-8" gives "ja-JP"; unset, "C" and "POSIX" give "en".
std::string currentLanguage();

}  // namespace qmz
