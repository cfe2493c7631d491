#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qmz {

/// `text` made safe to put inside one log line: line breaks, tabs, escape
/// sequences and every other ASCII control character (and DEL) are written
/// as `\n`, `\r`, `\t` or `\xHH`, so a value that came from outside (a path,
/// an argument, an error text quoting one) can neither start a forged line
/// nor drive the terminal. Everything else, UTF-8 included, is kept.
std::string escapeForLog(std::string_view text);

/// `items` as one list for a log line: separated by ", ", each escaped as
/// `escapeForLog` does.
std::string listForLog(const std::vector<std::string>& items);

/// Writes `line`, escaped as a whole, and a line feed to standard error in
/// one write, so lines from several threads never interleave. Callers pass
/// whole lines whose fixed parts hold no control characters; escaping a value
/// that was already escaped changes nothing.
void writeLogLine(std::string_view line);

}  // namespace qmz
