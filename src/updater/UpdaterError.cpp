/*
 * Produces the updater's error text. quoted escapes a text inside double quotation marks,
 * describeCase joins a case name with its already rendered values, and updaterErrorDescription
 * turns a caught error into its message.
 */
#include "updater/UpdaterError.hpp"

#include <cstdio>

namespace qmz {
namespace updater_text {

std::string quoted(std::string_view text) {
  std::string out;
  // The reserve covers the two quotation marks; each escape grows the string beyond it.
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char buffer[12];
          std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
          out += buffer;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string describeCase(std::string_view name, std::initializer_list<Field> fields) {
  std::string out(name);
  // A case without values is its bare name, with no empty parentheses.
  if (fields.size() == 0) return out;
  out += '(';
  bool first = true;
  for (const Field& field : fields) {
    if (!first) out += ", ";
    first = false;
    // An empty label gives the value alone: {"", "\"1.2\""} renders as unsafeVersionName("1.2").
    if (!field.label.empty()) {
      out += field.label;
      out += ": ";
    }
    out += field.value;
  }
  out += ')';
  return out;
}

}  // namespace updater_text

std::string updaterErrorDescription(const std::exception& error) { return error.what(); }

std::string updaterErrorDescription(const std::exception_ptr& error) {
  // A null pointer gives an empty text.
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return updaterErrorDescription(e);
  } catch (...) {
    // Anything thrown that is not a std::exception has no message to show.
    return "unknown error";
  }
}

}  // namespace qmz
