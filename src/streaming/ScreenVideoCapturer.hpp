#pragma once

// The screen as a stream of video frames: one capture thread grabs the
// display or window at the frame rate, with the pointer drawn in, and hands
// each frame that shows something new to the WebRTC video source. A still
// screen costs next to nothing: no grab while the window system reports no
// change, no frame identical to the last one sent, yet one frame at least
// every keepAliveInterval, so the receiver never sees a stall and a key
// frame it asks for does not wait for the next change.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "capture/DisplayManager.hpp"
#include "capture/ScreenGrabber.hpp"
#include "streaming/VideoCapturer.hpp"

namespace qmz {

class ScreenVideoCapturer final : public VideoCapturer {
 public:
  /// The longest time between two frames, changed or not.
  static constexpr std::chrono::seconds keepAliveInterval{1};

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
  /// display captures the first display instead. A window that exists but
  /// is not shown (minimised, on another workspace) starts a paused stream
  /// that resumes when the window is shown; one that goes away while
  /// streamed ends the stream (the stream-stopped handler runs). A display
  /// grab that fails later is retried with the display's bounds read again.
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

  /// The last frame sent, kept to leave out identical ones and to repeat it
  /// while there is nothing new to grab.
  struct LastFrame {
    std::vector<std::uint8_t> pixels;  // rows of width * 4 bytes
    int width = 0;
    int height = 0;
    bool sameAs(const BgraImage& image) const;
    void keep(const BgraImage& image);
  };

  void run(Settings settings, std::shared_ptr<std::promise<void>> started);
  /// The bounds of display `displayID`, or of the first display when it is
  /// unknown; nothing without displays.
  std::optional<DesktopRect> displayBounds(std::uint32_t displayID) const;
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
