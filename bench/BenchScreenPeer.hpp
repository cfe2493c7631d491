// The host side of the streaming benchmarks, kept apart from BenchSupport so
// that programs without the WebRTC library do not link it.
#pragma once

#include <memory>

namespace qmz {
class WebRTCPeer;
}

namespace qmz::bench {

/// A host peer streaming this X display at full size to a 1920x1080 phone,
/// loopback only, standard quality, LAN route; it waits for the phone's offer.
std::shared_ptr<WebRTCPeer> makeScreenPeer();

}  // namespace qmz::bench
