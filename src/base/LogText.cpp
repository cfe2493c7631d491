#include "base/LogText.hpp"

#include <algorithm>
#include <cstdio>

#include "base/Utf8.hpp"

namespace qmz {

namespace {

/// " (N bytes)" after the ellipsis that ends a cut text of `size` bytes.
std::string cutSuffix(std::size_t size) { return "\xE2\x80\xA6 (" + std::to_string(size) + " bytes)"; }

/// Escapes `text`. When the escaped text is longer than `limit` it is cut
/// after at most `keep` escaped bytes, at a character and escape boundary,
/// and ends in "… (N bytes)" with N the size of `text`.
std::string escapeBounded(std::string_view text, std::size_t limit, std::size_t keep) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(std::min(text.size(), limit) + 24);
  std::size_t kept = 0;  // longest whole prefix of `out` within `keep`
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    char escaped[4];
    std::string_view piece;
    std::size_t consumed = 1;
    if (byte >= 0x20 && byte < 0x7F) {
      piece = text.substr(i, 1);
    } else if (byte == '\n' || byte == '\r' || byte == '\t') {
      escaped[0] = '\\';
      escaped[1] = byte == '\n' ? 'n' : byte == '\r' ? 'r' : 't';
      piece = {escaped, 2};
    } else if (std::size_t length = byte >= 0x80 ? utf8CharacterLength(text.substr(i)) : 0; length > 0) {
      // A whole UTF-8 character stays readable.
      piece = text.substr(i, length);
      consumed = length;
    } else {
      // Other control characters, DEL and every byte that is not part of a
      // well-formed UTF-8 character: a terminal or a log reader must never
      // get to interpret them.
      escaped[0] = '\\';
      escaped[1] = 'x';
      escaped[2] = kHex[byte >> 4];
      escaped[3] = kHex[byte & 0xF];
      piece = {escaped, 4};
    }
    if (out.size() + piece.size() > limit) {
      out.resize(kept);
      out += cutSuffix(text.size());
      return out;
    }
    out.append(piece);
    if (out.size() <= keep) kept = out.size();
    i += consumed;
  }
  return out;
}

}  // namespace

std::string escapeForLog(std::string_view text) {
  return escapeBounded(text, kMaxLogValueBytes, kMaxLogValueBytes);
}

std::string listForLog(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) {
    if (!text.empty()) text += ", ";
    text += escapeForLog(item);
  }
  return text;
}

void writeLogLine(std::string_view line) {
  // The whole line, its cut mark included, stays within the bound.
  std::string text = escapeBounded(line, kMaxLogLineBytes, kMaxLogLineBytes - cutSuffix(line.size()).size());
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace qmz
