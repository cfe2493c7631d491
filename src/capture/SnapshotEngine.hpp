#pragma once

#include <functional>
#include <memory>

#include "base/Clock.hpp"
#include "capture/CaptureEngine.hpp"
#include "capture/DisplayManager.hpp"
#include "capture/ImageScaler.hpp"
#include "capture/JpegEncoder.hpp"
#include "capture/ScreenGrabber.hpp"

namespace qmz {

class SerialExecutor;

/// JPEG snapshots over a screen grabber: grab, draw the arrow pointer (whole
/// displays only), scale, encode. Every grab runs on the engine's own thread
/// ("qmz.capture"), which owns the grabber, so snapshots are taken one at a
/// time and the grabber keeps a single window-system connection.
class SnapshotEngine final : public CaptureEngine {
 public:
  /// Makes the grabber on the capture thread; may throw (no window system).
  using GrabberFactory = std::function<std::unique_ptr<ScreenGrabber>()>;
  /// The warm-up work: lists the capturable content once; may throw.
  using Warmup = std::function<void()>;

  /// `displays` supplies the bounds of the display a snapshot names.
  SnapshotEngine(GrabberFactory makeGrabber, std::shared_ptr<DisplayManager> displays, Warmup warmup = {},
                 const Clock& clock = SystemClock::shared());
  ~SnapshotEngine() override;
  SnapshotEngine(const SnapshotEngine&) = delete;
  SnapshotEngine& operator=(const SnapshotEngine&) = delete;

  void prewarm() override;
  SnapshotFrame snapshot(std::int64_t width, std::int64_t quality, const CaptureTarget& captureTarget,
                         std::uint32_t displayID) override;

 private:
  SnapshotFrame takeSnapshot(std::int64_t width, std::int64_t quality, const CaptureTarget& captureTarget,
                             std::uint32_t displayID);
  ScreenGrabber& grabber();

  GrabberFactory makeGrabber_;               // called once, on the capture thread
  std::shared_ptr<DisplayManager> displays_;  // display bounds
  Warmup warmup_;                            // run by prewarm()
  const Clock& clock_;                       // stamps capturedAt
  // Used only on the capture thread:
  std::unique_ptr<ScreenGrabber> grabber_;   // made on first use
  ImageScaler scaler_;                       // reusable scaled image
  JpegEncoder encoder_;                      // reusable encoder and buffer
  std::unique_ptr<SerialExecutor> executor_;  // the capture thread; last, so it stops first
};

}  // namespace qmz
