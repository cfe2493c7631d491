#include "commands/DangerPolicy.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qmz {

namespace {

std::string lowercased(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return result;
}

std::string_view trimmed(std::string_view text) {
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

/// One spelling per modifier and key, so "Alt + Command + Esc" and
/// "option+cmd+escape" compare equal.
std::string canonicalName(std::string_view name) {
  static const std::array<std::pair<std::string_view, std::string_view>, 6> aliases{{
      {"command", "cmd"}, {"control", "ctrl"}, {"alt", "option"},
      {"esc", "escape"}, {"backspace", "delete"}, {"enter", "return"},
  }};
  for (const auto& [alias, canonical] : aliases) {
    if (name == alias) return std::string(canonical);
  }
  return std::string(name);
}

/// Modifiers as a sorted set, then the key: "cmd,shift|q".
std::string canonicalCombo(std::string_view combo) {
  std::string lower = lowercased(trimmed(combo));
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= lower.size()) {
    std::size_t end = lower.find('+', start);
    if (end == std::string::npos) end = lower.size();
    std::string_view piece = trimmed(std::string_view(lower).substr(start, end - start));
    if (!piece.empty()) pieces.push_back(canonicalName(piece));
    start = end + 1;
  }
  if (pieces.empty()) return {};
  std::set<std::string> modifiers(pieces.begin(), pieces.end() - 1);
  std::string result;
  for (const auto& modifier : modifiers) result += (result.empty() ? "" : ",") + modifier;
  return result + "|" + pieces.back();
}

bool isDangerousShortcut(std::string_view combo) {
  static const std::set<std::string> dangerous = [] {
    std::set<std::string> combos;
    for (std::string_view c : {"cmd+q", "cmd+shift+q", "cmd+option+shift+q", "cmd+ctrl+q", "cmd+option+escape",
                               "cmd+delete", "cmd+shift+delete", "cmd+option+shift+delete", "ctrl+option+delete",
                               "ctrl+option+backspace", "option+f4"}) {
      combos.insert(canonicalCombo(c));
    }
    return combos;
  }();
  return dangerous.count(canonicalCombo(combo)) != 0;
}

bool isDangerousText(std::string_view text) {
  static constexpr std::array<std::string_view, 9> patterns{
      "rm -rf", "rm -fr", "sudo ", "mkfs", "dd if=", "shutdown", "reboot", "git push --force", ":(){"};
  std::string lower = lowercased(text);
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](std::string_view pattern) { return lower.find(pattern) != std::string::npos; });
}

}  // namespace

bool DangerPolicy::requiresApproval(CommandSource source, const CommandPayload& payload) {
  if (source == CommandSource::assistant) {
    return payload.kind() == CommandKind::shortcut || payload.kind() == CommandKind::textSubmit;
  }
  if (const auto* shortcut = payload.get<CommandPayload::Shortcut>()) return isDangerousShortcut(shortcut->combo);
  if (const auto* text = payload.get<CommandPayload::TextSubmit>()) return isDangerousText(text->text);
  return false;
}

}  // namespace qmz
