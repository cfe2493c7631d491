#pragma once

// The phone's side of a stream, in-process, for tests and benchmarks: a
// second WebRTC peer on 127.0.0.1 that offers two data channels and a
// receive-only video transceiver, and decodes what the host sends.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qmz::testing {

class LoopbackDevice {
 public:
  /// Sees each decoded frame's luma plane on the library's decoding thread.
  using FrameObserver = std::function<void(const std::uint8_t* luma, int stride, int width, int height)>;

  LoopbackDevice();
  ~LoopbackDevice();
  LoopbackDevice(const LoopbackDevice&) = delete;
  LoopbackDevice& operator=(const LoopbackDevice&) = delete;

  /// Opens "control-v1" and "pointer-v1", adds a receive-only video
  /// transceiver and returns the offer with its loopback candidates.
  std::string createOffer();
  /// Applies the host's answer.
  void setAnswer(const std::string& sdp);

  bool waitConnected(std::chrono::milliseconds timeout);
  bool waitChannelsOpen(std::chrono::milliseconds timeout);
  /// Waits until both data channels are closed (the host closed its side).
  bool waitChannelsClosed(std::chrono::milliseconds timeout);
  bool waitFrames(int count, std::chrono::milliseconds timeout);
  /// Waits until `label` has received `count` messages.
  bool waitMessages(const std::string& label, std::size_t count, std::chrono::milliseconds timeout);

  int framesDecoded() const;
  /// When the latest frame was decoded; none before the first.
  std::optional<std::chrono::steady_clock::time_point> lastFrameAt() const;
  std::pair<int, int> lastFrameSize() const;
  std::vector<std::string> messages(const std::string& label) const;
  void send(const std::string& label, const std::string& bytes, bool binary);
  void setFrameObserver(FrameObserver observer);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qmz::testing
