#include "protocol/SDPMunging.hpp"

namespace qmz::SDPMunging {
namespace {

constexpr std::string_view kMidLine = "a=mid:0";
constexpr std::string_view kInsertion = "\r\na=playout-delay:0 1";

bool isLineBreak(char c) { return c == '\r' || c == '\n'; }

}  // namespace

std::string applyLowLatency(std::string_view sdp) {
  std::string result;
  result.reserve(sdp.size() + kInsertion.size());
  std::size_t copied = 0;
  std::size_t at = sdp.find(kMidLine);
  while (at != std::string_view::npos) {
    const std::size_t end = at + kMidLine.size();
    const bool startsLine = at == 0 || isLineBreak(sdp[at - 1]);
    const bool endsLine = end == sdp.size() || isLineBreak(sdp[end]);
    if (startsLine && endsLine) {
      result.append(sdp, copied, end - copied);
      result.append(kInsertion);
      copied = end;
    }
    at = sdp.find(kMidLine, end);
  }
  result.append(sdp, copied, std::string_view::npos);
  return result;
}

}  // namespace qmz::SDPMunging
