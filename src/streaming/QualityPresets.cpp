#include "streaming/QualityPresets.hpp"

#include <algorithm>
#include <array>

namespace qmz {
namespace {

constexpr std::array<QualityPresetValues, 3> presetTable{{
    {900, 30, 1'200'000, 3'500'000, 1'500'000, 4'000'000},     // lite
    {1200, 30, 2'000'000, 6'000'000, 2'500'000, 7'000'000},    // standard
    {1440, 60, 4'000'000, 12'000'000, 5'000'000, 14'000'000},  // quality
}};

// Windows larger than this per side are scaled like a display.
constexpr int windowSideCap = 2560;

// The H.264 encoder refuses frames with a side below this: a stream sized
// under it shows the device nothing at all.
constexpr int smallestEncodableSide = 16;

/// Even, and at least the smallest side the encoder takes.
int encodableSide(int side) {
  side -= side % 2;
  return std::max(side, smallestEncodableSide);
}

}  // namespace

const QualityPresetValues& qualityPresetValues(QualityPreset preset) {
  return presetTable[static_cast<std::size_t>(preset)];
}

int captureShortEdge(QualityPreset preset, std::optional<std::int64_t> clientShortEdge) {
  const int shortEdge = qualityPresetValues(preset).shortEdge;
  if (!clientShortEdge) return shortEdge;
  // A screen the device describes as smaller (zero, negative) still gets a
  // stream it can show.
  return static_cast<int>(std::clamp<std::int64_t>(*clientShortEdge, smallestEncodableSide, shortEdge));
}

std::optional<QualityPreset> lowerQualityPreset(QualityPreset preset) {
  switch (preset) {
    case QualityPreset::quality: return QualityPreset::standard;
    case QualityPreset::standard: return QualityPreset::lite;
    case QualityPreset::lite: return std::nullopt;
  }
  return std::nullopt;
}

RtcVideoEncodingLimits encodingLimits(const CaptureTarget& target, QualityPreset bitratePreset,
                                      QualityPreset framePreset) {
  const auto& row = qualityPresetValues(bitratePreset);
  bool window = target.kind() == CaptureTarget::Kind::window;
  return RtcVideoEncodingLimits{
      .minBitrateBps = window ? row.windowMinBitrate : row.displayMinBitrate,
      .maxBitrateBps = window ? row.windowMaxBitrate : row.displayMaxBitrate,
      .maxFramerate = qualityPresetValues(framePreset).frameRate,
  };
}

std::pair<int, int> computeCaptureSize(const DesktopRect& pixelBounds, int maxShortEdge) {
  double width = pixelBounds.width;
  double height = pixelBounds.height;
  int resultWidth = 0;
  int resultHeight = 0;
  if (width > 0 && height > 0) {
    if (width >= height) {
      int shortEdge = std::min(static_cast<int>(height), maxShortEdge);
      resultHeight = shortEdge;
      resultWidth = static_cast<int>(width / height * shortEdge);
    } else {
      int shortEdge = std::min(static_cast<int>(width), maxShortEdge);
      resultWidth = shortEdge;
      resultHeight = static_cast<int>(height / width * shortEdge);
    }
  } else {
    resultWidth = static_cast<int>(static_cast<double>(maxShortEdge) * 16.0 / 9.0);
    resultHeight = maxShortEdge;
  }
  return {encodableSide(resultWidth), encodableSide(resultHeight)};
}

std::pair<int, int> computeWindowCaptureSize(const DesktopRect& points, double scale, int maxShortEdge) {
  const int width = encodableSide(static_cast<int>(points.width * scale));
  const int height = encodableSide(static_cast<int>(points.height * scale));
  if (width > windowSideCap || height > windowSideCap) {
    return computeCaptureSize(DesktopRect{points.x, points.y, points.width * scale, points.height * scale},
                              maxShortEdge);
  }
  return {width, height};
}

}  // namespace qmz
