/*
 * Cleans and picks the display title for a paired device. trimWhitespace strips leading and
 * trailing white space from UTF-8 text, including the multibyte spaces spaceAt recognizes;
 * marketingName looks a model identifier up in a fixed table. resolve trims both inputs and picks
 * the device name, then the table name, then the raw identifier, then the caller's fallback,
 * flagging whether the device name was used.
 */
#include "shell/PairedDeviceTitle.hpp"

#include <array>
#include <utility>

namespace qmz::PairedDeviceTitle {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kModels{{
    {"iPhone14,7", "iPhone 14"},
    {"iPhone14,8", "iPhone 14 Plus"},
    {"iPhone15,2", "iPhone 14 Pro"},
    {"iPhone15,3", "iPhone 14 Pro Max"},
    {"iPhone15,4", "iPhone 15"},
    {"iPhone15,5", "iPhone 15 Plus"},
    {"iPhone16,1", "iPhone 15 Pro"},
    {"iPhone16,2", "iPhone 15 Pro Max"},
    {"iPhone17,1", "iPhone 16 Pro"},
    {"iPhone17,2", "iPhone 16 Pro Max"},
    {"iPhone17,3", "iPhone 16"},
    {"iPhone17,4", "iPhone 16 Plus"},
    {"iPhone17,5", "iPhone 16e"},
    {"iPad13,1", "iPad Air (4th gen)"},
    {"iPad13,2", "iPad Air (4th gen)"},
    {"iPad14,1", "iPad mini (6th gen)"},
    {"iPad14,2", "iPad mini (6th gen)"},
}};

// Length of the white-space or line-break character at `at`, 0 when none.
std::size_t spaceAt(std::string_view s, std::size_t at) {
  unsigned char c = static_cast<unsigned char>(s[at]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  // Bytes past the end read as 0, so a sequence cut off at the end never matches; `at` itself must
  // be in range.
  auto next = [&](std::size_t k) { return at + k < s.size() ? static_cast<unsigned char>(s[at + k]) : 0; };
  if (c == 0xC2 && (next(1) == 0x85 || next(1) == 0xA0)) return 2;  // NEL, NBSP
  if (c == 0xE1 && next(1) == 0x9A && next(2) == 0x80) return 3;    // U+1680
  if (c == 0xE2 && next(1) == 0x80 && ((next(2) >= 0x80 && next(2) <= 0x8A) || next(2) == 0xA8 ||
                                       next(2) == 0xA9 || next(2) == 0xAF)) {
    return 3;  // U+2000..200A, line and paragraph separators, U+202F
  }
  if (c == 0xE2 && next(1) == 0x81 && next(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && next(1) == 0x80 && next(2) == 0x80) return 3;  // U+3000
  return 0;
}

}  // namespace

std::string trimWhitespace(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    auto n = spaceAt(text, start);
    if (n == 0) break;
    start += n;
  }
  std::size_t end = text.size();
  // Walk back over whole characters: find the start of the last character.
  while (end > start) {
    std::size_t begin = end - 1;
    while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
    // Trimming stops unless the whole last character is one space; a stray byte or a non-space
    // multibyte character ends the walk.
    if (spaceAt(text, begin) != end - begin) break;
    end = begin;
  }
  return std::string(text.substr(start, end - start));
}

std::optional<std::string> marketingName(std::string_view modelIdentifier) {
  for (const auto& [identifier, name] : kModels) {
    // Exact, case-sensitive comparison; an identifier with surrounding spaces finds nothing.
    if (identifier == modelIdentifier) return std::string(name);
  }
  return std::nullopt;
}

Resolution resolve(const std::optional<std::string>& deviceName, const std::optional<std::string>& modelIdentifier,
                   const std::string& unknownFallback) {
  std::string name = deviceName ? trimWhitespace(*deviceName) : std::string();
  std::string model = modelIdentifier ? trimWhitespace(*modelIdentifier) : std::string();
  // A name of only white space trims to empty and falls through to the model.
  if (!name.empty()) return {name, true};
  if (auto known = marketingName(model)) return {*known, false};
  // An identifier missing from the table is shown trimmed, as it stands.
  if (!model.empty()) return {model, false};
  return {unknownFallback, false};
}

}  // namespace qmz::PairedDeviceTitle
