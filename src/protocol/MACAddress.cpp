#include "protocol/MACAddress.hpp"

namespace qmz::MACAddress {

std::optional<std::string> normalize(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  // Trimming and lower-casing a Unicode text and then keeping its hexadecimal
  // digits comes to the same as filtering the ASCII hex digits of the raw
  // bytes and lower-casing them: no blank is a digit, and multi-byte UTF-8
  // sequences never contain ASCII bytes.
  std::string digits;
  for (char c : *text) {
    if (c >= '0' && c <= '9') digits.push_back(c);
    else if (c >= 'a' && c <= 'f') digits.push_back(c);
    else if (c >= 'A' && c <= 'F') digits.push_back(static_cast<char>(c - 'A' + 'a'));
    if (digits.size() > 12) return std::nullopt;
  }
  if (digits.size() != 12) return std::nullopt;
  std::string result;
  result.reserve(17);
  for (std::size_t i = 0; i < 12; i += 2) {
    if (i > 0) result.push_back(':');
    result.append(digits, i, 2);
  }
  return result;
}

}  // namespace qmz::MACAddress
