/*
 * Checks a command's text arguments and turns them into a typed CommandPayload, and renders a
 * payload back into canonical text arguments. The checking constructor calls check, which runs the
 * ArgumentReader steps for the kind in a fixed order and throws CommandPayloadError at the first
 * failure. Coordinates are parsed with strtod in the C locale and integers with from_chars. args()
 * writes coordinates with two decimals and always writes button and mode, so its output checks
 * back into the same payload, apart from coordinates rounded to two decimals.
 */
#include "protocol/CommandPayload.hpp"

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <memory>
#include <optional>
#include <stdexcept>

namespace qmz {

CommandPayloadError::CommandPayloadError(Kind kind, std::string name, std::string value)
    : kind_(kind), name_(std::move(name)), value_(std::move(value)) {
  // Only the invalid form quotes the value, because a missing argument has none.
  description_ = kind_ == Kind::missingArgument
                     ? "Missing required argument: " + name_
                     : "Invalid value for argument '" + name_ + "': " + value_;
}

CommandPayloadError CommandPayloadError::missingArgument(std::string name) {
  return {Kind::missingArgument, std::move(name), {}};
}

CommandPayloadError CommandPayloadError::invalidArgument(std::string name, std::string value) {
  return {Kind::invalidArgument, std::move(name), std::move(value)};
}

std::size_t graphemeCount(std::string_view utf8) {
  if (utf8.empty()) return 0;
  UErrorCode status = U_ZERO_ERROR;
  // A null first argument lets ICU allocate the UText, and the guard closes it on every return or
  // throw. A failure here stays in status, which the next call passes through, so the check after
  // it covers both calls.
  UText* text = utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status);
  std::unique_ptr<UText, decltype(&utext_close)> textGuard(text, &utext_close);
  // Character break rules do not depend on the locale; the root locale keeps
  // the count identical on every machine.
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !it) throw std::runtime_error("grapheme break iterator unavailable");
  it->setText(text, status);
  if (U_FAILURE(status)) throw std::runtime_error("grapheme break iterator rejected text");
  std::size_t count = 0;
  // Counts the boundaries after the first one: "e" followed by a combining accent counts as 1, and
  // "ab" counts as 2.
  it->first();
  while (it->next() != icu::BreakIterator::DONE) ++count;
  return count;
}

std::string formatCoordinate(double value) {
  // The largest finite double has 309 integer digits, so with a sign, the point and two decimals
  // it needs 313 bytes, well inside 400. If to_chars runs out of room it reports an error instead
  // of writing past the end.
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
  if (ec != std::errc{}) throw std::runtime_error("coordinate cannot be rendered");
  return std::string(buffer, end);
}

namespace {

// Created once, on the first call, and kept for the life of the process, so strtod_l always reads
// '.' as the decimal point whatever the process locale is.
locale_t cLocale() {
  static locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return locale;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

/// strtod syntax in the C locale over the whole text, finite values only.
std::optional<double> parseCoordinate(const std::string& text) {
  // strtod would skip leading whitespace by itself. Rejecting it here, together with the end check
  // below, means the number must fill the whole text.
  if (text.empty() || isSpace(text.front())) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  double value = strtod_l(text.c_str(), &end, cLocale());
  // Trailing characters are rejected: "12px" stops at "p" and fails.
  if (end != text.c_str() + text.size()) return std::nullopt;
  // strtod accepts "inf" and "nan", and turns "1e999" into infinity. All three are rejected, so a
  // parsed coordinate is always finite.
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

/// [+-]digits, nothing else, within signed 64 bits.
std::optional<std::int64_t> parseInteger(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes a leading '-' but not '+'.
  std::string_view parsed = text.front() == '+' ? digits : text;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(parsed.data(), parsed.data() + parsed.size(), value);
  // Text outside the 64-bit range, such as "9223372036854775808", makes from_chars report
  // result_out_of_range and is rejected.
  if (ec != std::errc{} || end != parsed.data() + parsed.size()) return std::nullopt;
  return value;
}

/// Reads the arguments of one command in the order its checks run.
class ArgumentReader {
 public:
  explicit ArgumentReader(const CommandArgs& args) : args_(args) {}

  // Throws missingArgument when the key is absent. An empty string counts as present.
  const std::string& present(const std::string& name) const {
    auto it = args_.find(name);
    if (it == args_.end()) throw CommandPayloadError::missingArgument(name);
    return it->second;
  }
  // The pointer points into the caller's map and is valid only while that map lives.
  const std::string* optional(const std::string& name) const {
    auto it = args_.find(name);
    return it == args_.end() ? nullptr : &it->second;
  }
  static double coordinate(const std::string& name, const std::string& text) {
    if (auto v = parseCoordinate(text)) return *v;
    throw CommandPayloadError::invalidArgument(name, text);
  }
  static std::int64_t integer(const std::string& name, const std::string& text) {
    if (auto v = parseInteger(text)) return *v;
    throw CommandPayloadError::invalidArgument(name, text);
  }
  // An absent argument takes the fallback. A present text that names no case is reported as
  // invalid and is not defaulted.
  template <class E>
  E enumeration(const std::string& name, E fallback) const {
    const std::string* text = optional(name);
    if (text == nullptr) return fallback;
    if (auto v = fromRawValue<E>(*text)) return *v;
    throw CommandPayloadError::invalidArgument(name, *text);
  }
  /// Presence of x and y is checked before either is parsed.
  std::pair<double, double> point() const {
    const std::string& x = present("x");
    const std::string& y = present("y");
    return {coordinate("x", x), coordinate("y", y)};
  }
  // An empty text is reported as missing, not invalid. Length counts grapheme clusters: 100000
  // passes and 100001 fails.
  std::string text() const {
    const std::string* text = optional("text");
    if (text == nullptr || text->empty()) throw CommandPayloadError::missingArgument("text");
    std::size_t length = graphemeCount(*text);
    if (length > CommandPayload::textSubmitMaxLength) {
      throw CommandPayloadError::invalidArgument(
          "text", "length " + std::to_string(length) + " exceeds limit " +
                      std::to_string(CommandPayload::textSubmitMaxLength));
    }
    return *text;
  }

 private:
  // The reader only refers to the caller's map, so it must not outlive the args it was built from.
  const CommandArgs& args_;
};

// Used by the five pointer kinds that take a button. Coordinates are checked first, then the
// button, which defaults to left.
template <class Case>
Case pointerWithButton(const ArgumentReader& reader) {
  auto [x, y] = reader.point();
  return Case{x, y, reader.enumeration("button", ClickButton::left)};
}

// Within each kind, all arguments are checked for presence before any is parsed. For example, a
// scroll_2d with dx "abc" and no dy reports dy as missing.
CommandPayload::Value check(CommandKind kind, const CommandArgs& args) {
  ArgumentReader reader(args);
  switch (kind) {
    case CommandKind::pointerMove: {
      auto [x, y] = reader.point();
      return CommandPayload::PointerMove{x, y};
    }
    case CommandKind::pointerClick: return pointerWithButton<CommandPayload::PointerClick>(reader);
    case CommandKind::pointerDoubleClick:
      return pointerWithButton<CommandPayload::PointerDoubleClick>(reader);
    case CommandKind::pointerDown: return pointerWithButton<CommandPayload::PointerDown>(reader);
    case CommandKind::pointerUp: return pointerWithButton<CommandPayload::PointerUp>(reader);
    case CommandKind::pointerDrag: return pointerWithButton<CommandPayload::PointerDrag>(reader);
    case CommandKind::scroll: {
      const std::string& dy = reader.present("dy");
      return CommandPayload::Scroll{ArgumentReader::integer("dy", dy)};
    }
    case CommandKind::scroll2D: {
      const std::string& dx = reader.present("dx");
      const std::string& dy = reader.present("dy");
      return CommandPayload::Scroll2D{ArgumentReader::integer("dx", dx),
                                      ArgumentReader::integer("dy", dy)};
    }
    // The combo is taken exactly as given and not parsed, so an empty combo passes.
    case CommandKind::shortcut: return CommandPayload::Shortcut{reader.present("combo")};
    case CommandKind::textSubmit: {
      // Text is checked before mode, so a missing text is reported even when mode is also invalid.
      std::string text = reader.text();
      return CommandPayload::TextSubmit{std::move(text),
                                        reader.enumeration("mode", TextSubmitMode::paste)};
    }
    case CommandKind::aiTextSubmit: return CommandPayload::AiTextSubmit{reader.text()};
  }
  // Every case above returns, so this is reached only for a value outside the enumerators.
  throw std::logic_error("unhandled command kind");
}

}  // namespace

// Any CommandPayloadError from check propagates, so a payload built from text always holds checked
// values.
CommandPayload::CommandPayload(CommandKind kind, const CommandArgs& args) : value_(check(kind, args)) {}

// The final branch covers the five pointer cases with a button. A new alternative without x, y and
// button would not compile there.
CommandArgs CommandPayload::args() const {
  auto point = [](double x, double y) {
    return CommandArgs{{"x", formatCoordinate(x)}, {"y", formatCoordinate(y)}};
  };
  auto withButton = [&](const auto& p) {
    CommandArgs args = point(p.x, p.y);
    args["button"] = std::string(rawValue(p.button));
    return args;
  };
  return std::visit(
      [&](const auto& p) -> CommandArgs {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, PointerMove>) {
          return point(p.x, p.y);
        } else if constexpr (std::is_same_v<T, Scroll>) {
          // Integers are written in plain decimal, which parseInteger reads back exactly.
          return {{"dy", std::to_string(p.dy)}};
        } else if constexpr (std::is_same_v<T, Scroll2D>) {
          return {{"dx", std::to_string(p.dx)}, {"dy", std::to_string(p.dy)}};
        } else if constexpr (std::is_same_v<T, Shortcut>) {
          return {{"combo", p.combo}};
        } else if constexpr (std::is_same_v<T, TextSubmit>) {
          return {{"text", p.text}, {"mode", std::string(rawValue(p.mode))}};
        } else if constexpr (std::is_same_v<T, AiTextSubmit>) {
          return {{"text", p.text}};
        } else {
          return withButton(p);
        }
      },
      value_);
}

}  // namespace qmz
