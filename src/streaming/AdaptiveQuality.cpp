/*
 * Reads the video stream's round-trip time and cumulative packet counts out of one statistics
 * report, then turns a run of such samples into downgrade or recover decisions. The helpers read
 * one key of a statistic's value map as a number, a clamped counter, a matching string or a truth
 * value. readAdaptiveSample picks its values from these, and AdaptiveTracker::add compares each
 * sample's counters with those of the sample before it, so samples must arrive in order.
 */
#include "streaming/AdaptiveQuality.hpp"

#include <optional>
#include <string>

namespace qmz {
namespace {

// Accepts a double or either integer type, converted to double; a string or bool value reads as no
// number.
std::optional<double> number(const RtcStatistic& statistic, const std::string& key) {
  auto it = statistic.values.find(key);
  if (it == statistic.values.end()) return std::nullopt;
  if (auto* d = std::get_if<double>(&it->second)) return *d;
  if (auto* i = std::get_if<std::int64_t>(&it->second)) return static_cast<double>(*i);
  if (auto* u = std::get_if<std::uint64_t>(&it->second)) return static_cast<double>(*u);
  return std::nullopt;
}

// A counter; negative values (packetsLost may be -1) clamp at 0.
std::optional<std::uint64_t> counter(const RtcStatistic& statistic, const std::string& key) {
  auto it = statistic.values.find(key);
  if (it == statistic.values.end()) return std::nullopt;
  if (auto* u = std::get_if<std::uint64_t>(&it->second)) return *u;
  if (auto* i = std::get_if<std::int64_t>(&it->second)) return *i < 0 ? 0 : static_cast<std::uint64_t>(*i);
  if (auto* d = std::get_if<double>(&it->second)) return *d < 0 ? 0 : static_cast<std::uint64_t>(*d);
  return std::nullopt;
}

// True only for a string value equal to `text`; a missing key or any other type gives false.
bool isText(const RtcStatistic& statistic, const std::string& key, const std::string& text) {
  auto it = statistic.values.find(key);
  if (it == statistic.values.end()) return false;
  auto* s = std::get_if<std::string>(&it->second);
  return s && *s == text;
}

// A bool is used as it stands; otherwise any nonzero number counts as true.
bool isTrue(const RtcStatistic& statistic, const std::string& key) {
  auto it = statistic.values.find(key);
  if (it == statistic.values.end()) return false;
  if (auto* b = std::get_if<bool>(&it->second)) return *b;
  auto n = number(statistic, key);
  return n && *n != 0;
}

}  // namespace

AdaptiveSample readAdaptiveSample(const std::vector<RtcStatistic>& report) {
  AdaptiveSample sample;
  bool haveRtt = false;
  for (const auto& statistic : report) {
    // Entries without kind "video" are skipped. If several video entries of one type appear, the
    // last one read wins.
    if (!isText(statistic, "kind", "video")) continue;
    if (statistic.type == "outbound-rtp") {
      if (auto sent = counter(statistic, "packetsSent")) sample.packetsSent = *sent;
    } else if (statistic.type == "remote-inbound-rtp") {
      if (auto lost = counter(statistic, "packetsLost")) sample.packetsLost = *lost;
      if (auto rtt = number(statistic, "roundTripTime")) {
        sample.rtt = *rtt;
        haveRtt = true;
      }
    }
  }
  // Falls back only when no remote-inbound-rtp gave a round-trip time. If nothing matches, rtt
  // stays 0, which later passes the good-rtt test.
  if (!haveRtt) {
    for (const auto& statistic : report) {
      if (statistic.type != "candidate-pair") continue;
      if (!isTrue(statistic, "nominated") && !isText(statistic, "state", "succeeded")) continue;
      if (auto rtt = number(statistic, "currentRoundTripTime")) {
        sample.rtt = *rtt;
        break;
      }
    }
  }
  return sample;
}

AdaptiveAction AdaptiveTracker::add(const AdaptiveSample& sample, bool overrideActive) {
  double ratio = 0;
  bool evaluate = true;
  // The counters went backwards, so the loss ratio reads as 0. The next lines make these counters
  // the new baseline, and `evaluate` stays true.
  if (sample.packetsSent < previousSent_) {
    ratio = 0;  // the counters restarted (a new stream)
  } else {
    // A drop in lost packets counts as no loss. Example: the previous sample had 1000 sent and 10
    // lost, this one 1098 and 12. That gives 98 sent and 2 lost, so the ratio is 2/100 = 0.02,
    // which is neither above badLoss nor below goodLoss.
    std::uint64_t lostDelta = sample.packetsLost >= previousLost_ ? sample.packetsLost - previousLost_ : 0;
    std::uint64_t sentDelta = sample.packetsSent - previousSent_;
    ratio = sentDelta == 0 ? 0.0
                           : static_cast<double>(lostDelta) / static_cast<double>(sentDelta + lostDelta);
    // Skips the decision only while the previous counters are both 0, which is the first sample
    // after a reset.
    evaluate = previousSent_ != 0 || previousLost_ != 0;
  }
  previousSent_ = sample.packetsSent;
  previousLost_ = sample.packetsLost;
  if (!evaluate) return AdaptiveAction::none;

  // The bad test goes first, so a sample with high rtt is bad even when its loss is low. While the
  // bitrate is already lowered, bad samples keep raising the count without acting.
  if (sample.rtt > badRtt || ratio > badLoss) {
    int bad = bad_ + 1;
    if (bad >= badSamplesToDowngrade && !overrideActive) {
      bad_ = 0;
      good_ = 0;
      return AdaptiveAction::downgrade;
    }
    bad_ = bad;
    good_ = 0;
    return AdaptiveAction::none;
  }
  // Recovery needs the lowered bitrate. Without it, good samples only keep counting; with it, the
  // tenth good sample in a row returns recover and clears both counts.
  if (sample.rtt < goodRtt && ratio < goodLoss) {
    int good = good_ + 1;
    if (good >= goodSamplesToRecover && overrideActive) {
      bad_ = 0;
      good_ = 0;
      return AdaptiveAction::recover;
    }
    bad_ = 0;
    good_ = good;
    return AdaptiveAction::none;
  }
  // A sample between the good and bad thresholds breaks both streaks.
  bad_ = 0;
  good_ = 0;
  return AdaptiveAction::none;
}

}  // namespace qmz
