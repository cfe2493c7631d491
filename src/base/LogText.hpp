#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qmz {

/// Escaped bytes of one value kept in a log line; a longer value is cut (at a
/// character boundary) and ends in "… (N bytes)", N being its whole size, so
/// a peer cannot make the host write megabytes by sending them.
inline constexpr std::size_t kMaxLogValueBytes = 512;
/// The bound of a whole line written by writeLogLine, its cut mark included.
inline constexpr std::size_t kMaxLogLineBytes = 4096;

/// `text` made safe to put inside one log line: line breaks, tabs, escape
/// sequences and every other ASCII control character (and DEL) are written
/// as `\n`, `\r`, `\t` or `\xHH`, so a value that came from outside (a path,
/// an argument, an error text quoting one) can neither start a forged line
/// nor drive the terminal. Well-formed UTF-8 characters are kept; every
/// other byte of 0x80 and above is written as `\xHH` too, so the line stays
/// valid UTF-8. At most kMaxLogValueBytes of the escaped text are kept (see
/// there).
std::string escapeForLog(std::string_view text);

/// `items` as one list for a log line: separated by ", ", each escaped as
/// `escapeForLog` does.
std::string listForLog(const std::vector<std::string>& items);

/// Writes `line`, escaped as a whole, and a line feed to standard error in
/// one write, so lines from several threads never interleave. Callers pass
/// whole lines whose fixed parts hold no control characters; escaping a value
/// that was already escaped changes nothing. A line longer than
/// kMaxLogLineBytes once escaped is cut like a value, but shorter, so that
/// with its "… (N bytes)" it still holds at most kMaxLogLineBytes (the line
/// feed not counted).
void writeLogLine(std::string_view line);

}  // namespace qmz
