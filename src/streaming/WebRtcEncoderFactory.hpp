#pragma once

// The adapter's video encoder factory (used by WebRtcAdapter.cpp only).

#include <memory>

namespace webrtc {
class VideoEncoderFactory;
}

namespace qmz {

/// Offers exactly one format, H.264 Constrained Baseline 3.1 (42e01f,
/// packetization mode 1), so the answer picks it; codec preferences alone
/// still let VP8 through. Its encoders ask the receiver to show each frame
/// as soon as it is decoded (playout delay 0).
std::unique_ptr<webrtc::VideoEncoderFactory> makeConstrainedBaselineEncoderFactory();

}  // namespace qmz
