#pragma once

#include <cstddef>
#include <string_view>

namespace qmz {

/// True when `text` is well-formed UTF-8: no stray continuation bytes, no
/// overlong forms, no surrogates, nothing beyond U+10FFFF, nothing cut short.
bool isValidUtf8(std::string_view text);

/// Length in bytes of the well-formed UTF-8 character that starts `text`
/// (1 for ASCII), or 0 when `text` is empty or does not start with one.
std::size_t utf8CharacterLength(std::string_view text);

/// `text` without white space and line breaks at either end, in Unicode terms
/// (the White_Space characters: tab, line feed to carriage return, U+0085,
/// the space separators such as U+00A0 and U+3000, U+2028 and U+2029). Bytes
/// that are not UTF-8 are not white space: they end the trimming on their
/// side and stay. The one trimming rule for names, tokens and addresses.
std::string_view trimWhitespace(std::string_view text);

}  // namespace qmz
