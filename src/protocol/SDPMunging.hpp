#pragma once

// The low-latency edit applied to every SDP answer the host sends, and the
// bandwidth line added to offers that lack one.

#include <string>
#include <string_view>

namespace qmz::SDPMunging {

/// After every whole line "a=mid:0" (one that ends in CR, LF or the end of the
/// text) inserts "\r\na=playout-delay:0 1", so the playout-delay line follows
/// the mid-0 line and takes over its line ending. Longer mids such as
/// "a=mid:01" are left alone. A text without such a line is returned as is.
std::string applyLowLatency(std::string_view sdp);

/// Gives every video section ("m=video" up to the next "m=" line) that has
/// no "b=AS:" line of its own a "b=AS:<kilobitsPerSecond>" line, after its
/// "c=" line (after the "m=" line when it has none), with the line ending of
/// the line before it. The rest of the text is kept as is.
std::string withVideoBandwidth(std::string_view sdp, int kilobitsPerSecond);

}  // namespace qmz::SDPMunging
