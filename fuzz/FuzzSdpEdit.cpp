// The low-latency edit on SDP text from the peer connection: any text, no
// crash; the edit only ever inserts whole playout-delay lines.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/SDPMunging.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view sdp(reinterpret_cast<const char*>(data), size);
  std::string edited = qmz::SDPMunging::applyLowLatency(sdp);
  if (edited.size() < sdp.size()) __builtin_trap();
  static constexpr std::string_view kInserted = "\r\na=playout-delay:0 1";
  if ((edited.size() - sdp.size()) % kInserted.size() != 0) __builtin_trap();
  return 0;
}
