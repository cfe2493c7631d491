#include "capture/SnapshotEngine.hpp"

#include <future>
#include <optional>

#include "base/SerialExecutor.hpp"
#include "capture/CursorOverlay.hpp"
#include "capture/SnapshotSizing.hpp"

namespace qmz {
namespace {

// Points and pixels are the same on this window system.
constexpr double displayScale = 1.0;

}  // namespace

SnapshotEngine::SnapshotEngine(GrabberFactory makeGrabber, std::shared_ptr<DisplayManager> displays, Warmup warmup,
                               const Clock& clock)
    : makeGrabber_(std::move(makeGrabber)),
      displays_(std::move(displays)),
      warmup_(std::move(warmup)),
      clock_(clock),
      executor_(std::make_unique<SerialExecutor>("qmz.capture")) {}

SnapshotEngine::~SnapshotEngine() {
  // Let the capture thread close its own connection before it stops.
  std::promise<void> released;
  executor_->post([this, &released] {
    grabber_.reset();
    released.set_value();
  });
  released.get_future().wait();
  executor_.reset();
}

void SnapshotEngine::prewarm() {
  executor_->post([this] {
    try {
      grabber();  // connects; window contents are kept only while grabbed
      if (warmup_) warmup_();
    } catch (...) {
      // Warming up is best effort; the first snapshot reports any problem.
    }
  });
}

SnapshotFrame SnapshotEngine::snapshot(std::int64_t width, std::int64_t quality, const CaptureTarget& captureTarget,
                                       std::uint32_t displayID) {
  auto result = std::make_shared<std::promise<SnapshotFrame>>();
  std::future<SnapshotFrame> future = result->get_future();
  executor_->post([this, result, width, quality, captureTarget, displayID] {
    try {
      result->set_value(takeSnapshot(width, quality, captureTarget, displayID));
    } catch (...) {
      result->set_exception(std::current_exception());
    }
  });
  return future.get();
}

ScreenGrabber& SnapshotEngine::grabber() {
  if (!grabber_) grabber_ = makeGrabber_();
  return *grabber_;
}

SnapshotFrame SnapshotEngine::takeSnapshot(std::int64_t width, std::int64_t quality, const CaptureTarget& captureTarget,
                                           std::uint32_t displayID) {
  const std::optional<DesktopRect> bounds = displays_->activeDisplayBounds(displayID);
  const std::optional<std::uint32_t> windowID = captureTarget.windowID();

  GrabbedFrame grabbed;
  try {
    if (windowID) {
      grabbed = grabber().grabWindow(*windowID, CursorStyle::none);
      // The pixels are ours now; keeping the window off screen any longer
      // would only cost the window system time while nobody looks.
      grabber().releaseWindows();
    } else {
      if (!bounds) throw CaptureEngineError(CaptureEngineError::Code::noScreenImage);
      grabbed = grabber().grabDisplay(*bounds, CursorStyle::arrow);
    }
  } catch (const ScreenGrabberError& error) {
    // A grabber whose window system went away grabs nothing more; the next
    // snapshot connects anew.
    if (error.code() == ScreenGrabberError::Code::connectionLost) grabber_.reset();
    throw CaptureEngineError(CaptureEngineError::Code::noScreenImage);
  }
  if (grabbed.image.empty()) throw CaptureEngineError(CaptureEngineError::Code::noScreenImage);

  const PixelSize size = snapshotOutputSize(grabbed.image.width, grabbed.image.height, width);
  const BgraImage scaled = scaler_.scale(grabbed.image, static_cast<int>(size.width), static_cast<int>(size.height));
  if (scaled.empty()) throw CaptureEngineError(CaptureEngineError::Code::noScreenImage);

  SnapshotFrame frame;
  frame.data = encoder_.encode(scaled, snapshotJpegQuality(quality));
  if (frame.data.empty()) throw CaptureEngineError(CaptureEngineError::Code::jpegEncodingFailed);

  const DesktopRect display = bounds.value_or(DesktopRect{});
  SnapshotMeta& meta = frame.meta;
  meta.capturedAt = clock_.now();
  meta.imageWidth = scaled.width;
  meta.imageHeight = scaled.height;
  meta.displayOriginX = static_cast<std::int64_t>(display.x);
  meta.displayOriginY = static_cast<std::int64_t>(display.y);
  meta.displayWidth = static_cast<std::int64_t>(display.width);
  meta.displayHeight = static_cast<std::int64_t>(display.height);
  meta.displayScale = displayScale;
  if (windowID) {
    meta.windowOriginX = static_cast<std::int64_t>(grabbed.rect.x);
    meta.windowOriginY = static_cast<std::int64_t>(grabbed.rect.y);
    meta.windowWidth = static_cast<std::int64_t>(grabbed.rect.width);
    meta.windowHeight = static_cast<std::int64_t>(grabbed.rect.height);
  }
  return frame;
}

}  // namespace qmz
