#include "streaming/ScreenVideoCapturer.hpp"

#include <chrono>
#include <cstring>
#include <future>

#include "base/ThreadName.hpp"
#include "streaming/StreamLog.hpp"

namespace qmz {

ScreenVideoCapturer::ScreenVideoCapturer(std::shared_ptr<RtcVideoSource> sink, int width, int height, int fps,
                                         CaptureFilter filter, std::shared_ptr<DisplayManager> displays,
                                         GrabberFactory grabbers)
    : sink_(std::move(sink)),
      displays_(std::move(displays)),
      grabbers_(std::move(grabbers)),
      settings_{filter, width, height, fps} {}

ScreenVideoCapturer::~ScreenVideoCapturer() { stop(); }

VideoCapturerFactory ScreenVideoCapturer::factory(std::shared_ptr<DisplayManager> displays,
                                                  GrabberFactory grabbers) {
  return [displays, grabbers](std::shared_ptr<RtcVideoSource> sink, int width, int height, int fps,
                              CaptureFilter filter) -> std::unique_ptr<VideoCapturer> {
    return std::make_unique<ScreenVideoCapturer>(std::move(sink), width, height, fps, filter, displays, grabbers);
  };
}

void ScreenVideoCapturer::reconfigure(CaptureFilter filter, int width, int height, int fps) {
  std::lock_guard lock(mutex_);
  settings_ = Settings{filter, width, height, fps};
}

void ScreenVideoCapturer::setOnStreamStopped(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  onStreamStopped_ = std::move(handler);
}

void ScreenVideoCapturer::start() {
  Settings settings;
  std::thread finished;
  auto started = std::make_shared<std::promise<void>>();
  auto result = started->get_future();
  {
    std::lock_guard lock(mutex_);
    if (running_) return;
    running_ = true;
    stopRequested_ = false;
    settings = settings_;
    finished = std::move(thread_);  // a thread that ended on its own
  }
  if (finished.joinable()) finished.join();
  std::thread thread([this, settings, started] { run(settings, started); });
  try {
    result.get();
  } catch (...) {
    thread.join();
    std::lock_guard lock(mutex_);
    running_ = false;
    throw;
  }
  std::lock_guard lock(mutex_);
  thread_ = std::move(thread);
}

void ScreenVideoCapturer::stop() {
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    stopRequested_ = true;
    thread = std::move(thread_);
  }
  wake_.notify_all();
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();  // stopped from its own stream-stopped handler
  } else {
    thread.join();
  }
}

GrabbedFrame ScreenVideoCapturer::grab(ScreenGrabber& grabber, const Settings& settings,
                                       const DesktopRect* displayBounds) {
  if (settings.filter.kind == CaptureFilter::Kind::window) {
    try {
      return grabber.grabWindow(settings.filter.id, CursorStyle::current);
    } catch (const ScreenGrabberError& error) {
      if (error.code() == ScreenGrabberError::Code::windowNotFound) {
        throw VideoCapturerError(VideoCapturerError::Code::windowNotFound);
      }
      throw;
    }
  }
  return grabber.grabDisplay(*displayBounds, CursorStyle::current);
}

std::optional<DesktopRect> ScreenVideoCapturer::displayBounds(std::uint32_t displayID) const {
  auto infos = displays_->activeDisplayInfos();
  if (infos.empty()) return std::nullopt;
  for (const auto& info : infos) {
    if (info.id == displayID) return info.bounds;
  }
  return infos.front().bounds;  // an unknown display: the first one instead
}

bool ScreenVideoCapturer::LastFrame::sameAs(const BgraImage& image) const {
  if (image.width != width || image.height != height) return false;
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  for (int y = 0; y < height; ++y) {
    if (std::memcmp(image.row(y), pixels.data() + static_cast<std::size_t>(y) * row, row) != 0) return false;
  }
  return true;
}

void ScreenVideoCapturer::LastFrame::keep(const BgraImage& image) {
  width = image.width;
  height = image.height;
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  pixels.resize(row * static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y) {
    std::memcpy(pixels.data() + static_cast<std::size_t>(y) * row, image.row(y), row);
  }
}

void ScreenVideoCapturer::run(Settings settings, std::shared_ptr<std::promise<void>> started) {
  setCurrentThreadName("qmz.stream.cap");
  std::unique_ptr<ScreenGrabber> grabber;
  DesktopRect bounds;
  LastFrame last;
  auto lastPush = std::chrono::steady_clock::now();
  auto push = [&](const std::uint8_t* data, int stride, int width, int height) {
    // The frame's time is when its pixels were read, on the same monotonic
    // clock the library uses.
    lastPush = std::chrono::steady_clock::now();
    auto stamp = std::chrono::duration_cast<std::chrono::microseconds>(lastPush.time_since_epoch());
    sink_->pushBgraFrame(data, stride, width, height, stamp.count());
  };
  // Sends a grab unless it shows exactly what was sent last; `always` sends
  // it anyway (the frame a second that keeps the receiver going).
  auto grabAndPush = [&](bool always) {
    auto frame = grab(*grabber, settings, &bounds);
    if (!always && last.sameAs(frame.image)) return;
    last.keep(frame.image);
    push(frame.image.data, frame.image.stride, frame.image.width, frame.image.height);
  };
  auto repeatLast = [&] {
    if (last.width > 0) push(last.pixels.data(), last.width * 4, last.width, last.height);
  };

  // A window that exists but is not shown pauses the stream until it is
  // shown again; only a window that is gone ends it. At the start as later:
  // a window shown a moment ago (restored from minimised to be captured)
  // may not have pixels to read yet.
  bool hidden = false;
  try {
    if (settings.filter.kind == CaptureFilter::Kind::display) {
      auto found = displayBounds(settings.filter.id);
      if (!found) throw VideoCapturerError(VideoCapturerError::Code::noDisplays);
      bounds = *found;
    }
    grabber = grabbers_();
    try {
      grabAndPush(true);
    } catch (const ScreenGrabberError&) {
      if (settings.filter.kind != CaptureFilter::Kind::window) throw;
      hidden = true;
    }
  } catch (...) {
    started->set_exception(std::current_exception());
    return;
  }
  started->set_value();

  // A display grab that failed (a display that shrank or went away) is
  // retried with freshly read bounds; the stream never ends on its own.
  bool displayFailed = false;
  const auto interval = std::chrono::nanoseconds(1'000'000'000LL / std::max(settings.fps, 1));
  auto next = std::chrono::steady_clock::now() + interval;
  while (true) {
    {
      std::unique_lock lock(mutex_);
      if (wake_.wait_until(lock, next, [this] { return stopRequested_; })) return;
    }
    next += interval;
    auto now = std::chrono::steady_clock::now();
    if (next < now) next = now + interval;  // fell behind: skip, do not burst
    const bool keepAlive = now - lastPush >= keepAliveInterval;
    // Nothing changed on screen: no grab, and only the frame a second that
    // keeps the receiver going, made from the last one.
    if (!hidden && !displayFailed && !grabber->changedSinceLastGrab()) {
      if (keepAlive) repeatLast();
      continue;
    }
    if (displayFailed) {
      if (auto found = displayBounds(settings.filter.id)) bounds = *found;
    }
    try {
      grabAndPush(keepAlive);
      hidden = false;
      displayFailed = false;
    } catch (const ScreenGrabberError& error) {
      if (settings.filter.kind == CaptureFilter::Kind::display) {
        if (!displayFailed) streamLog(std::string("[ScreenCapture] ディスプレイを再取得します: ") + error.what());
        displayFailed = true;
      } else {
        // Hidden, or gone from the screen between two requests (a window
        // being minimised): wait for it. Only a window that is gone ends
        // the stream, as VideoCapturerError below.
        hidden = true;
      }
      if (keepAlive) repeatLast();
    } catch (const std::exception& error) {
      streamStopped(error.what());
      return;
    }
  }
}

void ScreenVideoCapturer::streamStopped(const std::string& reason) {
  std::function<void()> handler;
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    handler = onStreamStopped_;
  }
  streamLog("[ScreenCapture] ストリーム停止: " + reason);
  if (handler) handler();
}

}  // namespace qmz
