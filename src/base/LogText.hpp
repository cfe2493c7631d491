#pragma once

#include <string>
#include <string_view>

namespace qmz {

/// `text` made safe to put inside one log line: line breaks, tabs, escape
/// sequences and every other ASCII control character (and DEL) are written
/// as `\n`, `\r`, `\t` or `\xHH`, so a value that came from outside (a path,
/// an argument, an error text quoting one) can neither start a forged line
/// nor drive the terminal. Everything else, UTF-8 included, is kept.
std::string escapeForLog(std::string_view text);

}  // namespace qmz
