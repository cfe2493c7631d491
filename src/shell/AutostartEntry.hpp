#pragma once

// Launch at login: an XDG autostart entry
// (`$XDG_CONFIG_HOME/autostart/<app id>.desktop`) that starts our program.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qmz {

class AutostartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// What the settings switch needs: the real state and a way to change it.
class LoginItem {
 public:
  virtual ~LoginItem() = default;
  virtual bool isEnabled() const = 0;
  /// Throws AutostartError when the change cannot be made.
  virtual void setEnabled(bool enabled) = 0;
};

class AutostartEntry final : public LoginItem {
 public:
  /// `program`: the absolute path of the installed program.
  AutostartEntry(std::filesystem::path entryFile, std::filesystem::path program);
  /// The entry in the user's autostart folder for this executable.
  static AutostartEntry forCurrentUser(std::string_view appId, std::filesystem::path program);

  /// The file exists, its Exec starts our program and it is not hidden.
  bool isEnabled() const override;
  /// Writes the entry atomically, or removes it.
  void setEnabled(bool enabled) override;

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  std::filesystem::path program_;
};

/// An argument quoted for an Exec line: bare when it needs nothing, else in
/// double quotes with `"`, `` ` ``, `$` and `\` escaped; `%` doubled; then
/// written as a file value (backslashes doubled, line breaks and tabs as
/// `\n`, `\t`, `\r`).
std::string quoteExecArgument(std::string_view argument);
/// The arguments of an Exec value, unquoted; empty when it is malformed.
std::vector<std::string> splitExecLine(std::string_view exec);
/// A desktop-entry string value with `\s`, `\n`, `\t`, `\r`, `\\` undone.
std::string unescapeDesktopValue(std::string_view value);

}  // namespace qmz
