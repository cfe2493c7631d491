#pragma once

// Diagnostics of the stream go to standard error, one whole line per call.
// Lines carry error texts that quote what a device sent (a data-channel
// message, a window's stream), so every line is escaped as a whole: its
// fixed parts hold no control characters, and UTF-8 text is kept.

#include <sstream>
#include <string>
#include <string_view>

#include "base/LogText.hpp"

namespace qmz {

/// Writes `line`, escaped for the log, and a line feed to standard error in
/// one write.
inline void streamLog(std::string_view line) { writeLogLine(line); }

/// A decimal number with at least one fractional digit: 2.0, 0.4, 2.625.
inline std::string decimalText(double value) {
  std::ostringstream out;
  out.precision(15);
  out << value;
  std::string text = out.str();
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

}  // namespace qmz
