#pragma once

// The video source behind the stream's single track, as the peer drives it:
// started when the connection comes up, stopped when it goes, and switched
// between targets by stop, reconfigure, start.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

#include "streaming/RtcAdapter.hpp"

namespace qmz {

/// What the capturer grabs: one whole display or one window.
struct CaptureFilter {
  enum class Kind { display, window };
  Kind kind = Kind::display;
  std::uint32_t id = 0;  // display identifier or window number

  static CaptureFilter display(std::uint32_t displayID) { return {Kind::display, displayID}; }
  static CaptureFilter window(std::uint32_t windowID) { return {Kind::window, windowID}; }
  friend bool operator==(const CaptureFilter&, const CaptureFilter&) = default;
};

/// Why a capture could not start.
class VideoCapturerError : public std::exception {
 public:
  enum class Code { noDisplays, windowNotFound };
  explicit VideoCapturerError(Code code) : code_(code) {}
  Code code() const { return code_; }
  const char* what() const noexcept override {
    return code_ == Code::noDisplays ? "No display to capture" : "Window not found";
  }

 private:
  Code code_;
};

/// Start, stop and reconfigure come from one owner and never overlap.
class VideoCapturer {
 public:
  virtual ~VideoCapturer() = default;

  /// Starts capturing the current filter at the current size and rate;
  /// returns at once when already running. Throws VideoCapturerError or the
  /// capture system's error, leaving the capturer stopped.
  virtual void start() = 0;
  /// Stops and waits until no frame is delivered any more. No-op when idle.
  virtual void stop() = 0;
  /// Replaces filter, size and rate in one step; takes effect at the next
  /// start.
  virtual void reconfigure(CaptureFilter filter, int width, int height, int fps) = 0;
  /// Runs (on the capture thread) after the captured window or display went
  /// away on its own. Set once, before the first start.
  virtual void setOnStreamStopped(std::function<void()> handler) = 0;
};

/// Makes the capturer of one peer: frames go to `sink`, at first of
/// `filter` at `width` x `height` and `fps`.
using VideoCapturerFactory = std::function<std::unique_ptr<VideoCapturer>(
    std::shared_ptr<RtcVideoSource> sink, int width, int height, int fps, CaptureFilter filter)>;

}  // namespace qmz
