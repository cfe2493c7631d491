/*
 * Expands printf-style directives in translated texts and lists the directives a text holds.
 * readDirective parses what follows a single '%' into a length, an optional 1-based position and a
 * kind. formatText and formatPlaceholders both walk the text with it, so the two always agree on
 * what counts as a directive.
 */
#include "shell/TextFormat.hpp"

#include <cctype>

namespace qmz {
namespace {

struct Directive {
  std::size_t length = 0;  // characters after the '%'
  int position = 0;        // 1-based explicit position, 0 when sequential
  char kind = 0;           // '@', 'd' or '%'; 0 when not a directive we know
};

Directive readDirective(std::string_view rest) {
  Directive d;
  std::size_t i = 0;
  // "%%" is checked before any digits are read. A '$' counts only after at least one digit, so
  // "%$@" is not positional.
  if (!rest.empty() && rest[0] == '%') return {1, 0, '%'};
  std::size_t digits = 0;
  while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) ++digits;
  // When the digits and '$' are not followed by a known kind, the whole directive is rejected:
  // "%1$x" stays in the output exactly as written.
  if (digits > 0 && digits < rest.size() && rest[digits] == '$') {
    d.position = std::stoi(std::string(rest.substr(0, digits)));
    i = digits + 1;
  }
  if (i < rest.size() && rest[i] == '@') return {i + 1, d.position, '@'};
  if (rest.substr(i, 1) == "d" || rest.substr(i, 1) == "i") return {i + 1, d.position, 'd'};
  if (rest.substr(i, 2) == "ld" || rest.substr(i, 2) == "li") return {i + 2, d.position, 'd'};
  if (rest.substr(i, 3) == "lld") return {i + 3, d.position, 'd'};
  return {};
}

std::string render(const FormatArgument& argument) {
  if (const auto* text = std::get_if<std::string>(&argument)) return *text;
  return std::to_string(std::get<long long>(argument));
}

}  // namespace

std::string formatText(std::string_view format, const std::vector<FormatArgument>& arguments) {
  std::string out;
  out.reserve(format.size() + 16);
  std::size_t next = 0;
  for (std::size_t at = 0; at < format.size();) {
    if (format[at] != '%') {
      out.push_back(format[at++]);
      continue;
    }
    Directive d = readDirective(format.substr(at + 1));
    if (d.kind == 0) {
      out.push_back(format[at++]);
      continue;
    }
    if (d.kind == '%') {
      out.push_back('%');
    } else {
      // Only sequential directives advance `next`; positional ones do not use it. So "%@ and %1$@"
      // with {"a"} gives "a and a", and an index past the end adds nothing.
      std::size_t index = d.position > 0 ? static_cast<std::size_t>(d.position - 1) : next++;
      if (index < arguments.size()) out += render(arguments[index]);
    }
    at += 1 + d.length;
  }
  return out;
}

std::vector<std::string> formatPlaceholders(std::string_view format) {
  std::vector<std::string> found;
  for (std::size_t at = 0; at < format.size(); ++at) {
    if (format[at] != '%') continue;
    Directive d = readDirective(format.substr(at + 1));
    if (d.kind == 0) continue;
    if (d.kind != '%') {
      found.push_back(d.position > 0 ? std::to_string(d.position) + "$" + d.kind : std::string(1, d.kind));
    }
    // The loop's own ++at steps past the '%', so adding the length lands on the first character
    // after the directive.
    at += d.length;
  }
  return found;
}

}  // namespace qmz
