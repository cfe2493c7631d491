#pragma once

// A capturer for tests: records what the peer asks of it, can be told to
// fail its next starts, and can report that its stream stopped.

#include <mutex>
#include <string>
#include <vector>

#include "streaming/VideoCapturer.hpp"

namespace qmz {

class FakeVideoCapturer final : public VideoCapturer {
 public:
  struct Shared {
    std::mutex mutex;
    std::vector<std::string> calls;  // "start", "stop", "reconfigure window 7 1600x1200@30"
    int failStarts = 0;              // the next this many starts throw windowNotFound
    bool running = false;
    std::function<void()> onStreamStopped;
  };

  explicit FakeVideoCapturer(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  void start() override {
    std::lock_guard lock(shared_->mutex);
    shared_->calls.push_back("start");
    if (shared_->failStarts > 0) {
      --shared_->failStarts;
      shared_->running = false;
      throw VideoCapturerError(VideoCapturerError::Code::windowNotFound);
    }
    shared_->running = true;
  }
  void stop() override {
    std::lock_guard lock(shared_->mutex);
    shared_->calls.push_back("stop");
    shared_->running = false;
  }
  void reconfigure(CaptureFilter filter, int width, int height, int fps) override {
    std::lock_guard lock(shared_->mutex);
    shared_->calls.push_back(std::string("reconfigure ") +
                             (filter.kind == CaptureFilter::Kind::window ? "window " : "display ") +
                             std::to_string(filter.id) + " " + std::to_string(width) + "x" +
                             std::to_string(height) + "@" + std::to_string(fps));
  }
  void setOnStreamStopped(std::function<void()> handler) override {
    std::lock_guard lock(shared_->mutex);
    shared_->onStreamStopped = std::move(handler);
  }

  /// The factory that hands out capturers sharing `shared`.
  static VideoCapturerFactory factory(std::shared_ptr<Shared> shared) {
    return [shared](std::shared_ptr<RtcVideoSource>, int, int, int, CaptureFilter) {
      return std::make_unique<FakeVideoCapturer>(shared);
    };
  }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace qmz
