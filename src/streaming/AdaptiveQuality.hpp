#pragma once

// The adaptive-quality rules: a statistics sample every 2 seconds; three bad
// samples in a row lower the bitrate one preset, ten good ones lift that.

#include <cstdint>
#include <vector>

#include "streaming/RtcAdapter.hpp"

namespace qmz {

/// What one statistics report says about the video stream.
struct AdaptiveSample {
  double rtt = 0;                 // seconds
  std::uint64_t packetsSent = 0;  // cumulative
  std::uint64_t packetsLost = 0;  // cumulative
};

/// Reads the sample out of a report: "packetsSent" of the video
/// "outbound-rtp"; "packetsLost" and "roundTripTime" of the video
/// "remote-inbound-rtp"; without a round-trip time there, the
/// "currentRoundTripTime" of the first nominated or succeeded
/// "candidate-pair". The library reports packetsLost signed (it may be -1
/// after duplicates); a negative count reads as 0.
AdaptiveSample readAdaptiveSample(const std::vector<RtcStatistic>& report);

enum class AdaptiveAction { none, downgrade, recover };

/// The counters of the loop. Not thread-safe: the peer keeps it under its
/// lock.
class AdaptiveTracker {
 public:
  static constexpr double badRtt = 0.12;
  static constexpr double badLoss = 0.02;
  static constexpr double goodRtt = 0.08;
  static constexpr double goodLoss = 0.005;
  static constexpr int badSamplesToDowngrade = 3;
  static constexpr int goodSamplesToRecover = 10;

  /// Back to the start: both counts and the previous counters 0.
  void reset() { *this = AdaptiveTracker(); }

  /// Takes one sample; `overrideActive` says whether the bitrate is already
  /// lowered. Returns what the peer must do. The first sample after a reset
  /// only sets the baseline.
  AdaptiveAction add(const AdaptiveSample& sample, bool overrideActive);

  int badCount() const { return bad_; }
  int goodCount() const { return good_; }

 private:
  int bad_ = 0;
  int good_ = 0;
  std::uint64_t previousSent_ = 0;
  std::uint64_t previousLost_ = 0;
};

}  // namespace qmz
