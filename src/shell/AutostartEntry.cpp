/*
 * Manages one program's per-user XDG autostart desktop entry. setEnabled either writes a minimal
 * entry atomically or deletes the file, turning failures into AutostartError. isEnabled reads the
 * file back and counts it enabled only when it is not Hidden=true and the first argument of its
 * Exec value equals the program path exactly. quoteExecArgument applies command-line quoting and
 * then the file's string escaping; splitExecLine undoes the file escaping and then splits and
 * unquotes.
 */
#include "shell/AutostartEntry.hpp"

#include <cstdlib>
#include <optional>

#include "base/PrivateFiles.hpp"

namespace qmz {
namespace {

// The value of `key` in the [Desktop Entry] group, raw.
std::optional<std::string> entryValue(std::string_view text, std::string_view key) {
  // Only keys inside the [Desktop Entry] group count; any other group header ends it.
  bool inGroup = false;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // Moves past the newline; a last line without one ends at the text's end.
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with('[')) {
      inGroup = line == "[Desktop Entry]";
      continue;
    }
    if (!inGroup || line.empty() || line.front() == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = line.substr(0, eq);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    // Trailing spaces of the name are trimmed before comparing, and the first match is returned,
    // so a localized key such as "Name[ja]" does not match "Name".
    if (name != key) continue;
    std::string_view value = line.substr(eq + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // Only leading spaces are trimmed; escapes are left for the caller.
    return std::string(value);
  }
  return std::nullopt;
}

}  // namespace

std::string unescapeDesktopValue(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A backslash at the very end is kept as itself.
    if (value[i] != '\\' || i + 1 == value.size()) {
      out.push_back(value[i]);
      continue;
    }
    char next = value[++i];
    switch (next) {
      case 's': out.push_back(' '); break;
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      case '\\': out.push_back('\\'); break;
      // Unknown escapes keep their backslash, so quoting escapes such as \" and \$ survive for
      // splitExecLine.
      default: out.push_back('\\'); out.push_back(next); break;
    }
  }
  return out;
}

std::string quoteExecArgument(std::string_view argument) {
  // Any of these characters forces the argument into double quotes; an empty argument is written
  // as "".
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string escaped;
  bool needsQuotes = argument.empty();
  for (char c : argument) {
    if (kReserved.find(c) != std::string_view::npos) needsQuotes = true;
    // These four characters take a backslash; splitExecLine reads the next character literally
    // inside quotes.
    if (c == '"' || c == '`' || c == '$' || c == '\\') escaped.push_back('\\');
    escaped.push_back(c);
    // Doubles "%" so it is not read as a field code; splitExecLine turns "%%" back into "%".
    if (c == '%') escaped.push_back('%');
  }
  std::string out = needsQuotes ? "\"" + escaped + "\"" : escaped;
  // The file format escapes backslashes once more in string values, and
  // writes line breaks and tabs as escapes (a value is one line).
  std::string file;
  for (char c : out) {
    switch (c) {
      case '\\': file += "\\\\"; break;
      case '\n': file += "\\n"; break;
      case '\t': file += "\\t"; break;
      case '\r': file += "\\r"; break;
      default: file.push_back(c); break;
    }
  }
  return file;
}

std::vector<std::string> splitExecLine(std::string_view execRaw) {
  // Example: the stored value "/a b\\$" in quotes unescapes to "/a b\$" in quotes, and the loop
  // below yields the single argument /a b$. That is the reverse of quoteExecArgument("/a b$").
  std::string exec = unescapeDesktopValue(execRaw);
  std::vector<std::string> args;
  std::string current;
  bool inQuotes = false;
  bool have = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    char c = exec[i];
    // "%%" is a literal "%" inside quotes as outside: quoteExecArgument
    // doubles every "%" wherever it stands.
    if (c == '%' && i + 1 < exec.size() && exec[i + 1] == '%') {
      current.push_back('%');
      ++i;
      have = true;
    } else if (inQuotes) {
      // Inside quotes a backslash takes the next character literally.
      if (c == '\\' && i + 1 < exec.size()) {
        current.push_back(exec[++i]);
      } else if (c == '"') {
        inQuotes = false;
      } else {
        current.push_back(c);
      }
    } else if (c == '"') {
      inQuotes = true;
      // Setting `have` at the opening quote lets "" produce an empty argument.
      have = true;
    } else if (c == ' ' || c == '\t') {
      if (have) args.push_back(current);
      current.clear();
      have = false;
    } else {
      current.push_back(c);
      have = true;
    }
  }
  // An unterminated quote yields no arguments, which isEnabled reads as disabled.
  if (inQuotes) return {};
  if (have) args.push_back(current);
  return args;
}

AutostartEntry::AutostartEntry(std::filesystem::path entryFile, std::filesystem::path program)
    : file_(std::move(entryFile)), program_(std::move(program)) {}

AutostartEntry AutostartEntry::forCurrentUser(std::string_view appId, std::filesystem::path program) {
  return AutostartEntry(configHome() / "autostart" / (std::string(appId) + ".desktop"), std::move(program));
}

bool AutostartEntry::isEnabled() const {
  std::optional<std::string> text;
  try {
    // A read error counts as disabled rather than propagating.
    text = readFileIfPresent(file_);
  } catch (const std::exception&) {
    return false;
  }
  if (!text) return false;
  auto hidden = entryValue(*text, "Hidden");
  if (hidden && *hidden == "true") return false;
  auto exec = entryValue(*text, "Exec");
  if (!exec) return false;
  auto args = splitExecLine(*exec);
  // The first argument is compared as exact text with program_.string(); no path normalisation is
  // done.
  return !args.empty() && args.front() == program_.string();
}

void AutostartEntry::setEnabled(bool enabled) {
  try {
    if (!enabled) {
      std::error_code ec;
      // Removing a file that does not exist is not an error, so disabling an absent entry
      // succeeds.
      std::filesystem::remove(file_, ec);
      if (ec) throw AutostartError("cannot remove " + file_.string() + ": " + ec.message());
      return;
    }
    // Failures here, such as a filesystem_error, are turned into AutostartError by the handlers
    // below.
    std::filesystem::create_directories(file_.parent_path());
    std::string text =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Quillmere Host\n"
        "Exec=" + quoteExecArgument(program_.string()) + "\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n";
    writeFileAtomically(file_, text);
  } catch (const AutostartError&) {
    throw;
  } catch (const std::exception& e) {
    throw AutostartError(e.what());
  }
}

}  // namespace qmz
