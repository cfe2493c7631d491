/*
 * Checks UTF-8 one character at a time and trims Unicode white space from both ends of a view.
 * utf8CharacterLength sorts the lead byte into a length class, checks and folds in each
 * continuation byte, then rejects overlong, surrogate and too-large code points. isValidUtf8 steps
 * through the text with it. Trimming compares each end against a fixed list of encodings, so it
 * needs no decoding.
 */
#include "base/Utf8.hpp"

#include <cstddef>
#include <cstdint>

namespace qmz {

std::size_t utf8CharacterLength(std::string_view text) {
  if (text.empty()) return 0;
  auto c = static_cast<std::uint8_t>(text[0]);
  std::size_t extra;
  std::uint32_t cp;
  if (c < 0x80) {
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    extra = 1;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    extra = 2;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    extra = 3;
    cp = c & 0x07;
  } else {
    // A continuation byte (10xxxxxx), or 0xF8 and above, cannot start a character.
    return 0;
  }
  // Fewer than extra bytes follow the lead byte, so the character is cut short.
  if (extra >= text.size()) return 0;
  for (std::size_t k = 1; k <= extra; ++k) {
    auto cc = static_cast<std::uint8_t>(text[k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  static constexpr std::uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
  // C0 80 decodes to 0, below the two-byte minimum 0x80, so it is rejected as overlong.
  if (cp < minimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return extra + 1;
}

bool isValidUtf8(std::string_view text) {
  while (!text.empty()) {
    std::size_t length = utf8CharacterLength(text);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

namespace {

// Every White_Space character in UTF-8; all lie in the Basic Multilingual
// Plane, so none is longer than three bytes.
constexpr std::string_view whitespaceEncodings[] = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\xC2\x85", "\xC2\xA0",                                     // U+0085, U+00A0
    "\xE1\x9A\x80",                                             // U+1680
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",  // U+2000...
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
    "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",                 // ...U+200A
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",                 // U+2028, U+2029, U+202F
    "\xE2\x81\x9F", "\xE3\x80\x80",                                 // U+205F, U+3000
};

std::size_t leadingWhitespaceLength(std::string_view text) {
  for (std::string_view space : whitespaceEncodings) {
    // No entry is a prefix of another, so at most one entry can match.
    if (text.starts_with(space)) return space.size();
  }
  return 0;
}

std::size_t trailingWhitespaceLength(std::string_view text) {
  for (std::string_view space : whitespaceEncodings) {
    if (text.ends_with(space)) return space.size();
  }
  return 0;
}

}  // namespace

std::string_view trimWhitespace(std::string_view text) {
  while (std::size_t n = leadingWhitespaceLength(text)) text.remove_prefix(n);
  while (std::size_t n = trailingWhitespaceLength(text)) text.remove_suffix(n);
  return text;
}

}  // namespace qmz
