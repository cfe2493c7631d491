#pragma once

// Desktop entries (".desktop" files) of installed applications, read from
// the applications folders of the XDG data folders.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qmz {

/// One application entry.
struct DesktopEntry {
  std::string id;    // file id without ".desktop": "org.example.Editor"
  std::string path;  // the file it was read from
  std::string name;  // "Name" for the current locale
  std::optional<std::string> startupWMClass;
  std::string exec;                           // "Exec", still with its quoting and field codes
  std::optional<std::string> icon;            // "Icon": a theme name or an absolute path
  std::optional<std::string> workingFolder;   // "Path"
};

/// A bundle identifier: a letter, then letters, digits, "-" or "_", then
/// any number of groups of a dot and at least one letter, digit, "-" or "_"
/// (^[a-zA-Z][a-zA-Z0-9\-_]*(\.[a-zA-Z0-9\-_]+)*$ over the whole text), so
/// both "org.gnome.Calculator" and "firefox-esr" are well formed.
/// Checked without a regular-expression engine, so a long text costs no
/// stack.
bool isWellFormedBundleID(std::string_view text);

/// The user's data folder: $XDG_DATA_HOME when it is absolute, else
/// $HOME/.local/share (as given); nothing when neither is set.
std::optional<std::filesystem::path> userDataFolder();

/// The absolute folders of $XDG_DATA_DIRS (default
/// /usr/local/share:/usr/share), in order; relative entries are ignored.
std::vector<std::filesystem::path> systemDataFolders();

/// The applications folders in precedence order: $XDG_DATA_HOME (default
/// ~/.local/share), then each of $XDG_DATA_DIRS (default
/// /usr/local/share:/usr/share), each with "/applications". Relative
/// entries are ignored.
std::vector<std::filesystem::path> applicationFolders();

/// The locale keys "Name[...]" is looked up with, most specific first, from
/// LC_ALL, LC_MESSAGES or LANG ("de_DE.UTF-8@euro" gives de_DE@euro, de_DE,
/// de@euro, de).
std::vector<std::string> localeKeys();

/// Reads one entry. Nothing when the file is unreadable, not of type
/// "Application", hidden, or lacks a name or a command line.
std::optional<DesktopEntry> readDesktopEntry(const std::filesystem::path& file, std::string id,
                                             const std::vector<std::string>& locales);

/// Every application entry of `folders` whose id is a well-formed bundle
/// identifier; for an id found in several folders the first folder wins
/// (a hidden entry there hides the others).
std::vector<DesktopEntry> readDesktopEntries(const std::vector<std::filesystem::path>& folders,
                                             const std::vector<std::string>& locales);

/// The entry's command line split into arguments: double quotes and their
/// backslash escapes undone, field codes ("%f", "%U", …) removed, "%%" kept
/// as "%". Empty when the command line is malformed (an unclosed quote).
std::vector<std::string> commandArguments(std::string_view exec);

}  // namespace qmz
