#pragma once

// printf-style formatting of translated texts: "%@" (a text), "%d" and
// "%ld" (an integer), positional "%1$@" / "%2$d", and "%%".

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qmz {

using FormatArgument = std::variant<std::string, long long>;

/// Fills the placeholders of `format` in order (or by position). A
/// placeholder without an argument becomes empty; an unknown directive is
/// kept as it stands; a text without placeholders comes back unchanged.
std::string formatText(std::string_view format, const std::vector<FormatArgument>& arguments);

/// The placeholders of `format` in a canonical form ("@" or "d", positional
/// ones as "1$@"), for checking that two translations take the same values.
std::vector<std::string> formatPlaceholders(std::string_view format);

}  // namespace qmz
