#include "base/LogText.hpp"

#include <algorithm>
#include <cstdio>

namespace qmz {

namespace {

/// Escapes `text` and keeps at most `limit` bytes of the result; a cut text
/// ends in "… (N bytes)" with N the size of `text`.
std::string escapeBounded(std::string_view text, std::size_t limit) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(std::min(text.size(), limit) + 24);
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    char escaped[4];
    std::size_t size = 2;
    if (byte >= 0x20 && byte != 0x7F) {
      escaped[0] = c;
      size = 1;
    } else if (c == '\n' || c == '\r' || c == '\t') {
      escaped[0] = '\\';
      escaped[1] = c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
    } else {
      escaped[0] = '\\';
      escaped[1] = 'x';
      escaped[2] = kHex[byte >> 4];
      escaped[3] = kHex[byte & 0xF];
      size = 4;
    }
    if (out.size() + size > limit) {
      // Never leave half a UTF-8 character behind: drop the continuation
      // bytes kept so far and the byte that started them.
      if ((byte & 0xC0) == 0x80) {
        while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
        if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
      }
      out += "\xE2\x80\xA6 (";  // "…"
      out += std::to_string(text.size());
      out += " bytes)";
      return out;
    }
    out.append(escaped, size);
  }
  return out;
}

}  // namespace

std::string escapeForLog(std::string_view text) { return escapeBounded(text, kMaxLogValueBytes); }

std::string listForLog(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) {
    if (!text.empty()) text += ", ";
    text += escapeForLog(item);
  }
  return text;
}

void writeLogLine(std::string_view line) {
  std::string text = escapeBounded(line, kMaxLogLineBytes);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace qmz
