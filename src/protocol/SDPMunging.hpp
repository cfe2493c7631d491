#pragma once

// The low-latency edit applied to every SDP answer the host sends.

#include <string>
#include <string_view>

namespace qmz::SDPMunging {

/// After every whole line "a=mid:0" (one that ends in CR, LF or the end of the
/// text) inserts "\r\na=playout-delay:0 1", so the playout-delay line follows
/// the mid-0 line and takes over its line ending. Longer mids such as
/// "a=mid:01" are left alone. A text without such a line is returned as is.
std::string applyLowLatency(std::string_view sdp);

}  // namespace qmz::SDPMunging
