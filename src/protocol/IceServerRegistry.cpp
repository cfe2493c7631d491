/*
 * Builds the extra TURN server entry from three environment variables, read through a lookup
 * function so that either a map or the process environment can stand behind it. The URL variable
 * is split at "|", and each piece is trimmed using ICU's UTF-8 macros and character classes. The
 * two overloads only adapt their source to an EnvironmentLookup.
 */
#include "protocol/IceServerRegistry.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdlib>

namespace qmz::IceServerRegistry {
namespace {

// Tab is added by hand because it is a control character, not a space separator.
bool isBlank(UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }

// Removes blanks at both ends; an invalid UTF-8 sequence ends the trimming on
// its side and stays.
std::string_view trimBlanks(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t start = 0;
  while (start < length) {
    std::int32_t next = start;
    UChar32 c;
    // U8_NEXT moves next past one code point and yields a negative c for an ill-formed sequence,
    // and start advances only past a blank.
    U8_NEXT(bytes, next, length, c);
    if (c < 0 || !isBlank(c)) break;
    start = next;
  }
  std::int32_t end = length;
  while (end > start) {
    std::int32_t previous = end;
    UChar32 c;
    // U8_PREV steps back from previous but never before start, so the two scans cannot cross and
    // an all-blank piece ends empty.
    U8_PREV(bytes, start, previous, c);
    if (c < 0 || !isBlank(c)) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

std::optional<std::string> nonEmpty(std::optional<std::string> value) {
  if (value && value->empty()) return std::nullopt;
  return value;
}

}  // namespace

std::vector<TurnServer> additionalTurnServers(const EnvironmentLookup& lookup) {
  auto value = lookup(turnURLVariable);
  if (!value || value->empty()) return {};

  std::vector<std::string> urls;
  std::string_view rest = *value;
  while (true) {
    auto bar = rest.find('|');
    // For the last piece find gives npos and substr(0, npos) takes the rest; for example, " a |
    // |b" yields "a", "" and "b", keeping two URLs.
    std::string_view piece = trimBlanks(rest.substr(0, bar));
    if (!piece.empty()) urls.emplace_back(piece);
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  // A value of only bars and blanks yields no server at all, not one with an empty URL list.
  if (urls.empty()) return {};

  return {TurnServer{std::move(urls), nonEmpty(lookup(turnUserVariable)),
                     nonEmpty(lookup(turnPassVariable))}};
}

std::vector<TurnServer> additionalTurnServers(const std::map<std::string, std::string>& environment) {
  return additionalTurnServers([&](std::string_view name) -> std::optional<std::string> {
    auto it = environment.find(std::string(name));
    if (it == environment.end()) return std::nullopt;
    return it->second;
  });
}

std::vector<TurnServer> additionalTurnServersFromProcess() {
  return additionalTurnServers([](std::string_view name) -> std::optional<std::string> {
    // std::getenv needs a NUL-terminated name, so the view is copied into a string first.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

}  // namespace qmz::IceServerRegistry
