/*
 * Two independent text edits on an SDP body, sharing no state. applyLowLatency scans for whole
 * "a=mid:0" lines and splices the playout-delay line in after each. withVideoBandwidth splits the
 * text into lines that keep their endings, walks each video section up to the next "m=" line, and
 * adds a bandwidth line where the section has none. Lines are recognised by prefix only.
 */
#include "protocol/SDPMunging.hpp"

#include <string>
#include <vector>

namespace qmz::SDPMunging {
namespace {

constexpr std::string_view kMidLine = "a=mid:0";
constexpr std::string_view kInsertion = "\r\na=playout-delay:0 1";

bool isLineBreak(char c) { return c == '\r' || c == '\n'; }

}  // namespace

std::string applyLowLatency(std::string_view sdp) {
  std::string result;
  // Room for one insertion; each further mid-0 line makes the string grow.
  result.reserve(sdp.size() + kInsertion.size());
  std::size_t copied = 0;
  std::size_t at = sdp.find(kMidLine);
  while (at != std::string_view::npos) {
    const std::size_t end = at + kMidLine.size();
    // Only a whole line counts: in "a=mid:01" the character after the match is '1', so that match
    // is skipped and the text is copied unchanged.
    const bool startsLine = at == 0 || isLineBreak(sdp[at - 1]);
    const bool endsLine = end == sdp.size() || isLineBreak(sdp[end]);
    if (startsLine && endsLine) {
      // Everything since the last copy is written through the end of the mid text, but not its
      // line ending. The insertion follows, then the ending, so "a=mid:0\r\n" becomes
      // "a=mid:0\r\na=playout-delay:0 1\r\n".
      result.append(sdp, copied, end - copied);
      result.append(kInsertion);
      copied = end;
    }
    at = sdp.find(kMidLine, end);
  }
  result.append(sdp, copied, std::string_view::npos);
  return result;
}

std::string withVideoBandwidth(std::string_view sdp, int kilobitsPerSecond) {
  // Split into lines that keep their endings.
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < sdp.size();) {
    std::size_t end = sdp.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      end = sdp.size();
    } else {
      // CRLF counts as one ending; a lone CR or LF also ends a line.
      if (sdp[end] == '\r' && end + 1 < sdp.size() && sdp[end + 1] == '\n') ++end;
      ++end;
    }
    lines.push_back(sdp.substr(start, end - start));
    start = end;
  }
  const auto text = [](std::string_view line) { return line.substr(0, line.find_first_of("\r\n")); };
  const auto ending = [](std::string_view line) { return line.substr(line.find_first_of("\r\n")); };
  const std::string bandwidth = "b=AS:" + std::to_string(kilobitsPerSecond);

  std::string result;
  result.reserve(sdp.size() + 32);
  for (std::size_t i = 0; i < lines.size();) {
    if (!text(lines[i]).starts_with("m=video")) {
      result.append(lines[i++]);
      continue;
    }
    std::size_t end = i + 1;
    bool hasBandwidth = false;
    // Starts on the "m=" line. Only the first "c=" line moves it, and later ones are ignored.
    std::size_t after = i;  // the line the bandwidth line follows
    while (end < lines.size() && !text(lines[end]).starts_with("m=")) {
      if (text(lines[end]).starts_with("b=AS:")) hasBandwidth = true;
      if (text(lines[end]).starts_with("c=") && after == i) after = end;
      ++end;
    }
    for (std::size_t j = i; j < end; ++j) {
      if (j == after && !hasBandwidth) {
        result.append(lines[j]);
        if (text(lines[j]).size() == lines[j].size()) {
          // The last line of a text without a final line break.
          result.append("\r\n");
          result.append(bandwidth);
        } else {
          result.append(bandwidth);
          result.append(ending(lines[j]));
        }
      } else {
        result.append(lines[j]);
      }
    }
    i = end;
  }
  return result;
}

}  // namespace qmz::SDPMunging
