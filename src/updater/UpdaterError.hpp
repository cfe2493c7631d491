#pragma once

// The updater's own error values and their one textual form: the case name
// followed by its values in parentheses, a label and a colon before each
// labelled value, texts in double quotation marks, for instance
// badStatus(404) or sha256Mismatch(expected: "ab", actual: "cd"). That text
// is what a failed update shows, so every updater error renders through here.

#include <exception>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qmz {

/// Base of every error value the updater defines; `what()` is its textual
/// description.
class UpdaterError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace updater_text {

/// One value of an error case: its label (empty when the case declares none)
/// and its already rendered text.
struct Field {
  std::string_view label;
  std::string value;
};

/// `text` in double quotation marks, with quotation marks, backslashes and
/// control characters escaped (\" \\ \n \r \t \u{1b}).
std::string quoted(std::string_view text);

/// "name(label: value, value)"; just "name" for a case without values.
std::string describeCase(std::string_view name, std::initializer_list<Field> fields);

}  // namespace updater_text

/// The text a failed check or staging shows: the updater's own rendering for
/// its error values, the error's own message for anything else.
std::string updaterErrorDescription(const std::exception& error);
std::string updaterErrorDescription(const std::exception_ptr& error);

}  // namespace qmz
