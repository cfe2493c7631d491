#pragma once

// The screen as a stream of video frames: one capture thread grabs the
// display or window at the frame rate, with the pointer drawn in, and hands
// each frame to the WebRTC video source.

#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "capture/DisplayManager.hpp"
#include "capture/ScreenGrabber.hpp"
#include "streaming/VideoCapturer.hpp"

namespace qmz {

class ScreenVideoCapturer final : public VideoCapturer {
 public:
  /// Makes the grabber of one capture thread (a grabber belongs to the
  /// thread that uses it).
  using GrabberFactory = std::function<std::unique_ptr<ScreenGrabber>()>;

  ScreenVideoCapturer(std::shared_ptr<RtcVideoSource> sink, int width, int height, int fps, CaptureFilter filter,
                      std::shared_ptr<DisplayManager> displays, GrabberFactory grabbers);
  ~ScreenVideoCapturer() override;
  ScreenVideoCapturer(const ScreenVideoCapturer&) = delete;
  ScreenVideoCapturer& operator=(const ScreenVideoCapturer&) = delete;

  /// Starts the capture thread and waits for its first grab: a window that
  /// is not there throws windowNotFound, no display at all noDisplays, a
  /// grab failure the grabber's error. A display filter naming an unknown
  /// display captures the first display instead.
  void start() override;
  void stop() override;
  void reconfigure(CaptureFilter filter, int width, int height, int fps) override;
  void setOnStreamStopped(std::function<void()> handler) override;

  /// A factory for the peer: capturers over `displays` and `grabbers`.
  static VideoCapturerFactory factory(std::shared_ptr<DisplayManager> displays, GrabberFactory grabbers);

 private:
  struct Settings {
    CaptureFilter filter;
    int width;
    int height;
    int fps;
  };

  void run(Settings settings, std::shared_ptr<std::promise<void>> started);
  /// One grab of the current target; throws as start() describes.
  GrabbedFrame grab(ScreenGrabber& grabber, const Settings& settings, const DesktopRect* displayBounds);
  void streamStopped(const std::string& reason);

  std::shared_ptr<RtcVideoSource> sink_;    // the library's video source
  std::shared_ptr<DisplayManager> displays_;
  GrabberFactory grabbers_;

  std::mutex mutex_;                      // guards the fields below
  std::condition_variable wake_;          // ends the wait between frames
  Settings settings_;
  bool running_ = false;                  // a start was accepted and no stop since
  bool stopRequested_ = false;            // tells the capture thread to end
  std::thread thread_;                    // the capture thread ("qmz.stream.cap")
  std::function<void()> onStreamStopped_;
};

}  // namespace qmz
