#pragma once

// Diagnostics of the stream go to standard error, one whole line per call.

#include <cstdio>
#include <sstream>
#include <string>
#include <string_view>

namespace qmz {

/// Writes `line` and a line feed to standard error in one write.
inline void streamLog(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stderr);
}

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
