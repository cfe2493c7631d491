#pragma once

// What each quality preset means for the stream: the capture's short edge,
// the frame rate and the encoder's bitrate range.

#include <cstdint>
#include <optional>
#include <utility>

#include "desktop/DesktopRect.hpp"
#include "protocol/CaptureTarget.hpp"
#include "protocol/SignalingRecords.hpp"
#include "streaming/RtcAdapter.hpp"

namespace qmz {

struct QualityPresetValues {
  int shortEdge;           // pixels
  int frameRate;           // frames per second
  int displayMinBitrate;   // bits per second, whole or specific display
  int displayMaxBitrate;
  int windowMinBitrate;    // bits per second, one window
  int windowMaxBitrate;
};

/// The row of `preset` in the preset table.
const QualityPresetValues& qualityPresetValues(QualityPreset preset);

/// The largest short edge of a capture at `preset`: the preset's own, or the
/// device's screen short edge when that is known and smaller, but never less
/// than the smallest side the encoder takes (16).
int captureShortEdge(QualityPreset preset, std::optional<std::int64_t> clientShortEdge);

/// The preset one step lower, or nothing for lite.
std::optional<QualityPreset> lowerQualityPreset(QualityPreset preset);

/// Encoder limits for a target: the window columns for a window, the display
/// columns otherwise, at `bitratePreset`; the frame rate follows
/// `framePreset` (an adaptive override lowers the bitrate only).
RtcVideoEncodingLimits encodingLimits(const CaptureTarget& target, QualityPreset bitratePreset,
                                      QualityPreset framePreset);

/// The capture size for a rectangle already in pixels: the short edge at
/// most `maxShortEdge`, the aspect ratio kept, both sides even and at least
/// 16 (a thinner rectangle is stretched to that).
/// An empty rectangle gives a 16:9 size with short edge `maxShortEdge`.
std::pair<int, int> computeCaptureSize(const DesktopRect& pixelBounds, int maxShortEdge);

/// The pixel size of a window of `points` at `scale`: its own even pixel
/// size (a side below 16 made 16), or, when a side exceeds 2560,
/// `computeCaptureSize` with `maxShortEdge`.
std::pair<int, int> computeWindowCaptureSize(const DesktopRect& points, double scale, int maxShortEdge);

}  // namespace qmz
