// Presets, capture sizes and the adaptive-quality rules.

#include <gtest/gtest.h>

#include "streaming/AdaptiveQuality.hpp"
#include "streaming/QualityPresets.hpp"

namespace qmz {
namespace {

// Each case traces the rule: the long side scales with the capped short edge and both sides round
// down to even, e.g. 3024 × 1200 / 1964 = 1847.7 → 1846, and an empty rect is taken as 16:9, so
// 1200 × 16 / 9 = 2133.3 → 2132.
TEST(ComputeCaptureSizeTest, KeepsTheAspectAndCapsTheShortEdge) {
  struct Case {
    DesktopRect pixels;
    int maxShortEdge;
    std::pair<int, int> expected;
  };
  const Case cases[] = {
      {{0, 0, 3024, 1964}, 1200, {1846, 1200}},
      {{0, 0, 1964, 3024}, 1200, {1200, 1846}},
      {{0, 0, 0, 0}, 1200, {2132, 1200}},         // empty: 16:9
      {{0, 0, 3840, 2160}, 1440, {2560, 1440}},
      {{0, 0, 1023, 767}, 1200, {1022, 766}},    // smaller than the cap: own size, made even
      {{0, 0, 1, 1}, 1200, {16, 16}},             // the encoder takes no side below 16
      {{0, 0, 3000, 5}, 1170, {3000, 16}},
      {{0, 0, 1920, 1080}, 16, {28, 16}},
      {{0, 0, 390, 390}, 390, {390, 390}},
  };
  for (const auto& c : cases) {
    auto size = computeCaptureSize(c.pixels, c.maxShortEdge);
    EXPECT_EQ(size, c.expected) << c.pixels.width << "x" << c.pixels.height << " M" << c.maxShortEdge;
  }
}

// The device's screen lowers the short edge, but a screen described as
// tiny, empty or negative never lowers it below what the encoder takes.
TEST(CaptureShortEdgeTest, TheDevicesScreenLowersThePresetDownToTheEncodersSmallestSide) {
  struct Case {
    QualityPreset preset;
    std::optional<std::int64_t> clientShortEdge;
    int expected;
  };
  // Standard gives 1200 and lite 900 with no client edge; a client edge only lowers the preset
  // (1170 under lite stays 900), and the full int64 range, both extremes included, must clamp into
  // 16…preset without overflowing.
  const Case cases[] = {
      {QualityPreset::standard, std::nullopt, 1200},
      {QualityPreset::lite, std::nullopt, 900},
      {QualityPreset::quality, 390, 390},
      {QualityPreset::standard, 1170, 1170},
      {QualityPreset::lite, 1170, 900},
      {QualityPreset::standard, 9223372036854775807LL, 1200},
      {QualityPreset::standard, 16, 16},
      {QualityPreset::standard, 15, 16},
      {QualityPreset::standard, 1, 16},
      {QualityPreset::standard, 0, 16},
      {QualityPreset::quality, -5, 16},
      {QualityPreset::standard, -9223372036854775807LL - 1, 16},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(captureShortEdge(c.preset, c.clientShortEdge), c.expected)
        << rawValue(c.preset) << " client " << (c.clientShortEdge ? std::to_string(*c.clientShortEdge) : "none");
  }
}

// A window's points times its scale give its pixels; only past 2560 on a side does the short-edge
// cap apply, e.g. 1700 × 2 = 3400 by 2200 becomes 3400 × 1200 / 2200 = 1854.5 → 1854 by 1200.
TEST(ComputeCaptureSizeTest, WindowsKeepTheirPixelSizeUpTo2560PerSide) {
  struct Case {
    DesktopRect points;
    double scale;
    int maxShortEdge;
    std::pair<int, int> expected;
  };
  const Case cases[] = {
      {{10, 10, 800, 600}, 2.0, 900, {1600, 1200}},       // within the cap: any preset
      {{0, 0, 1700, 1100}, 2.0, 1200, {1854, 1200}},      // 3400 x 2200 exceeds it
      {{0, 0, 1281, 1281}, 2.0, 1200, {1200, 1200}},      // 2562 per side
      {{0, 0, 1280.5, 1000}, 2.0, 1200, {2560, 2000}},    // 2561 -> even 2560 stays
      {{0, 0, 801, 1}, 1.0, 1200, {800, 16}},            // no side below the encoder's 16
      {{0, 0, 10, 10}, 1.0, 1200, {16, 16}},
      {{0, 0, 200, 8}, 1.0, 1200, {200, 16}},
      {{0, 0, 3000, 5}, 1.0, 1170, {3000, 16}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(computeWindowCaptureSize(c.points, c.scale, c.maxShortEdge), c.expected)
        << c.points.width << "x" << c.points.height;
  }
}

// The same standard preset gives 2.5/7 Mbit/s at 30 fps for a window and 2/6 Mbit/s at 60 fps for
// a display once the third argument is quality, so the expected rows pin both the target column
// and what the third argument changes.
TEST(EncodingLimitsTest, WindowAndDisplayColumnsAndTheOverrideLowersOnlyTheBitrate) {
  EXPECT_EQ(encodingLimits(CaptureTarget::window(5), QualityPreset::quality, QualityPreset::quality),
            (RtcVideoEncodingLimits{5'000'000, 14'000'000, 60}));
  EXPECT_EQ(encodingLimits(CaptureTarget::display(), QualityPreset::standard, QualityPreset::quality),
            (RtcVideoEncodingLimits{2'000'000, 6'000'000, 60}));
  EXPECT_EQ(encodingLimits(CaptureTarget::specificDisplay(2), QualityPreset::lite, QualityPreset::lite),
            (RtcVideoEncodingLimits{1'200'000, 3'500'000, 30}));
  EXPECT_EQ(encodingLimits(CaptureTarget::window(5), QualityPreset::standard, QualityPreset::standard),
            (RtcVideoEncodingLimits{2'500'000, 7'000'000, 30}));
}

RtcStatistic stat(std::string type, std::map<std::string, RtcStatValue> values) {
  return RtcStatistic{std::move(type), std::move(values)};
}

// The audio outbound entry must be skipped: only the video counters (1000 sent) reach the sample.
TEST(ReadAdaptiveSampleTest, ReadsVideoCountersAndRoundTrip) {
  auto sample = readAdaptiveSample({
      stat("outbound-rtp", {{"kind", std::string("audio")}, {"packetsSent", std::uint64_t{5}}}),
      stat("outbound-rtp", {{"kind", std::string("video")}, {"packetsSent", std::uint64_t{1000}}}),
      stat("remote-inbound-rtp",
           {{"kind", std::string("video")}, {"packetsLost", std::int64_t{7}}, {"roundTripTime", 0.05}}),
  });
  EXPECT_EQ(sample.packetsSent, 1000u);
  EXPECT_EQ(sample.packetsLost, 7u);
  EXPECT_DOUBLE_EQ(sample.rtt, 0.05);
}

TEST(ReadAdaptiveSampleTest, NegativeLossCountsAsNoLoss) {
  // The library reports packetsLost signed; -1 must not become 2^64 - 1.
  auto sample = readAdaptiveSample({
      stat("remote-inbound-rtp", {{"kind", std::string("video")}, {"packetsLost", std::int64_t{-1}}}),
  });
  EXPECT_EQ(sample.packetsLost, 0u);

  // The first sample only sets the baseline; the second is judged on its deltas (100 sent, loss
  // clamped to 0, rtt 0.01) and counts as good.
  AdaptiveTracker tracker;
  tracker.add({0.01, 100, 0}, false);
  EXPECT_EQ(tracker.add(readAdaptiveSample({
                            stat("outbound-rtp", {{"kind", std::string("video")}, {"packetsSent", std::uint64_t{200}}}),
                            stat("remote-inbound-rtp",
                                 {{"kind", std::string("video")}, {"packetsLost", std::int64_t{-1}},
                                  {"roundTripTime", 0.01}}),
                        }),
                        false),
            AdaptiveAction::none);
  EXPECT_EQ(tracker.goodCount(), 1);
  EXPECT_EQ(tracker.badCount(), 0);
}

TEST(ReadAdaptiveSampleTest, FallsBackToTheNominatedCandidatePair) {
  auto sample = readAdaptiveSample({
      stat("candidate-pair", {{"state", std::string("waiting")}, {"currentRoundTripTime", 0.9}}),
      stat("candidate-pair", {{"nominated", true}, {"currentRoundTripTime", 0.03}}),
      stat("candidate-pair", {{"state", std::string("succeeded")}, {"currentRoundTripTime", 0.5}}),
  });
  EXPECT_DOUBLE_EQ(sample.rtt, 0.03);
  // A pair that is neither nominated nor a remote-inbound entry is ignored even when it succeeded,
  // so the rtt stays 0.
  EXPECT_DOUBLE_EQ(readAdaptiveSample({stat("candidate-pair", {{"currentRoundTripTime", 0.5}})}).rtt, 0.0);
}

// Feeds samples 100 packets apart with the given round-trip times and
// losses; returns the actions.
std::vector<AdaptiveAction> feed(AdaptiveTracker& tracker, std::uint64_t& sent, std::uint64_t& lost,
                                 const std::vector<std::pair<double, std::uint64_t>>& samples, bool overrideActive) {
  std::vector<AdaptiveAction> actions;
  for (auto [rtt, newLoss] : samples) {
    sent += 100;
    lost += newLoss;
    actions.push_back(tracker.add({rtt, sent, lost}, overrideActive));
  }
  return actions;
}

TEST(AdaptiveTrackerTest, ThreeBadSamplesInARowDowngradeAndTenGoodOnesRecover) {
  using A = AdaptiveAction;
  AdaptiveTracker tracker;
  std::uint64_t sent = 0, lost = 0;
  // Round-trip times used here: 0.2 is bad, 0.1 neutral, 0.01 good; the first sample never yields
  // an action.
  EXPECT_EQ(feed(tracker, sent, lost, {{0.5, 0}}, false), std::vector<A>{A::none});  // baseline only
  // Third bad in a row downgrades: 0.2, then 0.01 with 5 lost, then 0.2.
  EXPECT_EQ(feed(tracker, sent, lost, {{0.2, 0}, {0.01, 5}, {0.2, 0}}, false),
            (std::vector<A>{A::none, A::none, A::downgrade}));  // 5/105 lost is bad too
  // Two bad, one neutral, one bad: the count restarted.
  EXPECT_EQ(feed(tracker, sent, lost, {{0.2, 0}, {0.2, 0}, {0.1, 0}, {0.2, 0}}, false),
            (std::vector<A>{A::none, A::none, A::none, A::none}));
  // While overridden, bad samples only count.
  EXPECT_EQ(feed(tracker, sent, lost, {{0.2, 0}, {0.2, 0}}, true), (std::vector<A>{A::none, A::none}));
  // The preceding 0.2 left one bad after the neutral reset; the two overridden ones bring it to 3
  // with no downgrade.
  EXPECT_EQ(tracker.badCount(), 3);
  // Nine good, a neutral one, then ten good: recovery after the last.
  std::vector<std::pair<double, std::uint64_t>> nineGood(9, {0.01, 0});
  EXPECT_EQ(feed(tracker, sent, lost, nineGood, true), std::vector<A>(9, A::none));
  // The neutral sample interrupts the run, so the nine good ones do not count towards recovery.
  EXPECT_EQ(feed(tracker, sent, lost, {{0.1, 0}}, true), std::vector<A>{A::none});
  std::vector<std::pair<double, std::uint64_t>> tenGood(10, {0.01, 0});
  auto actions = feed(tracker, sent, lost, tenGood, true);
  // Only the tenth consecutive good sample yields recover; the other nine yield none.
  EXPECT_EQ(actions.back(), A::recover);
  EXPECT_EQ(std::count(actions.begin(), actions.end(), A::none), 9);
}

TEST(AdaptiveTrackerTest, FallingCountersAreEvaluatedWithNoLoss) {
  AdaptiveTracker tracker;
  tracker.add({0.01, 5000, 10}, false);
  tracker.add({0.01, 6000, 10}, false);
  EXPECT_EQ(tracker.goodCount(), 1);
  // Sent and lost fall below the previous sample, as with a new stream; the sample is taken with
  // no loss and, at rtt 0.01, counted as good.
  tracker.add({0.01, 100, 50}, false);  // a new stream: lower counters
  EXPECT_EQ(tracker.goodCount(), 2);
}

}  // namespace
}  // namespace qmz
