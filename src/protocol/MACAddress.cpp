#include "protocol/MACAddress.hpp"

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <memory>
#include <stdexcept>

namespace qmz::MACAddress {

namespace {

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

/// The hexadecimal digits of `text`, each a character of its own; nothing
/// when a digit carries a combining mark (or anything else that extends it
/// into a longer character): such a text is no hardware address, and
/// dropping only the marks would turn it into one. Blanks at either end are
/// no digits, so trimming first would not change the outcome.
std::optional<std::string> hexDigitCharacters(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  std::unique_ptr<UText, decltype(&utext_close)> utextGuard(utext, &utext_close);
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !it) throw std::runtime_error("grapheme break iterator unavailable");
  it->setText(utext, status);
  if (U_FAILURE(status)) throw std::runtime_error("grapheme break iterator rejected text");
  std::string digits;
  // Offsets are native UTF-8 indexes because the text was opened as UTF-8.
  for (int32_t start = it->first(), end = it->next(); end != icu::BreakIterator::DONE;
       start = end, end = it->next()) {
    const char first = text[static_cast<std::size_t>(start)];
    if (!isHexDigit(first)) continue;
    if (end - start != 1) return std::nullopt;
    digits.push_back(first);
    if (digits.size() > 12) break;
  }
  return digits;
}

}  // namespace

std::optional<std::string> normalize(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::optional<std::string> found = hexDigitCharacters(*text);
  if (!found || found->size() != 12) return std::nullopt;
  const std::string& digits = *found;
  std::string result;
  result.reserve(17);
  for (std::size_t i = 0; i < 12; i += 2) {
    if (i > 0) result.push_back(':');
    for (char c : digits.substr(i, 2)) {
      result.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
    }
  }
  return result;
}

}  // namespace qmz::MACAddress
