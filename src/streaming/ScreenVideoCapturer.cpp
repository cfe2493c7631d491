#include "streaming/ScreenVideoCapturer.hpp"

#include <chrono>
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

void ScreenVideoCapturer::run(Settings settings, std::shared_ptr<std::promise<void>> started) {
  setCurrentThreadName("qmz.stream.cap");
  std::unique_ptr<ScreenGrabber> grabber;
  DesktopRect bounds;
  auto grabAndPush = [&] {
    auto frame = grab(*grabber, settings, &bounds);
    // The frame's time is when its pixels were read, on the same monotonic
    // clock the library uses.
    auto stamp = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    sink_->pushBgraFrame(frame.image.data, frame.image.stride, frame.image.width, frame.image.height, stamp.count());
  };
  try {
    if (settings.filter.kind == CaptureFilter::Kind::display) {
      auto infos = displays_->activeDisplayInfos();
      if (infos.empty()) throw VideoCapturerError(VideoCapturerError::Code::noDisplays);
      bounds = infos.front().bounds;
      for (const auto& info : infos) {
        if (info.id == settings.filter.id) {
          bounds = info.bounds;
          break;
        }
      }
    }
    grabber = grabbers_();
    grabAndPush();
  } catch (...) {
    started->set_exception(std::current_exception());
    return;
  }
  started->set_value();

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
    try {
      grabAndPush();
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
