#pragma once

// A stand-in for the WebRTC library in unit tests: records what the peer
// asks for and lets the test fire the library's callbacks.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "streaming/RtcAdapter.hpp"

namespace qmz {

class FakeRtcDataChannel final : public RtcDataChannel {
 public:
  explicit FakeRtcDataChannel(std::string label) : label_(std::move(label)) {}

  std::string label() const override { return label_; }
  void send(std::span<const std::uint8_t> data, bool binary) override;
  void close() override;
  void setMessageHandler(MessageHandler handler) override;

  /// Delivers a message as the device would (as on a library thread).
  void receive(const std::string& bytes, bool binary = false);
  std::vector<std::pair<std::string, bool>> sent() const;
  bool closed() const;
  bool hasHandler() const;

 private:
  std::string label_;
  mutable std::mutex mutex_;  // guards the fields below
  MessageHandler handler_;
  std::vector<std::pair<std::string, bool>> sent_;
  bool closed_ = false;
};

class FakeRtcVideoSource final : public RtcVideoSource {
 public:
  void pushBgraFrame(const std::uint8_t*, int, int width, int height, std::int64_t) override;
  void adaptOutputFormat(int width, int height, int fps) override;

  struct Format {
    int width, height, fps;
    friend bool operator==(const Format&, const Format&) = default;
  };
  std::optional<Format> lastFormat() const;
  int framesPushed() const;
  /// The time stamp (microseconds) of every frame pushed, in order.
  std::vector<std::int64_t> frameTimes() const;

 private:
  mutable std::mutex mutex_;
  std::optional<Format> format_;
  std::vector<std::int64_t> frameTimes_;
};

class FakeRtcConnection final : public RtcConnection {
 public:
  struct AddedCandidate {
    std::string candidate;
    int sdpMLineIndex;
    std::optional<std::string> sdpMid;
  };

  void setObserver(std::shared_ptr<RtcConnectionObserver> observer) override;
  void setRemoteOffer(const std::string& sdp) override;
  bool hasRemoteDescription() override;
  std::string createAnswer() override;
  void setLocalAnswer(const std::string& sdp) override;
  std::optional<std::string> localDescription() override;
  RtcIceGatheringState iceGatheringState() override;
  void addIceCandidate(const std::string& candidate, int sdpMLineIndex, const std::optional<std::string>& sdpMid,
                       std::function<void(bool)> done) override;
  void addVideoTrack(const std::string& trackID, const std::string& streamID) override;
  std::shared_ptr<RtcVideoSource> videoSource() override { return source_; }
  int setVideoEncodingLimits(const RtcVideoEncodingLimits& limits) override;
  void setStartBitrate(int bitsPerSecond) override;
  std::vector<RtcStatistic> statistics() override;
  void close() override;

  // Script.
  std::string answerSDP = "v=0\r\na=mid:0\r\n";
  std::string localCandidates;            // appended to the local description
  bool failRemoteOffer = false;
  bool gatheringComplete = false;
  std::function<void()> onSetLocalAnswer;  // runs after the local answer is set
  std::deque<std::vector<RtcStatistic>> reports;  // one per statistics() call

  // Observations (read after the peer is done).
  /// The peer's observer; its callbacks count as made on a library thread.
  std::shared_ptr<RtcConnectionObserver> observer() const;
  std::vector<std::string> remoteOffers() const;
  std::vector<AddedCandidate> addedCandidates() const;
  std::vector<RtcVideoEncodingLimits> limits() const;
  std::vector<std::string> tracks() const;
  int closeCount() const;
  /// The calls that came after close() (the real library may abort on
  /// them), by function name.
  std::vector<std::string> callsAfterClose() const;
  /// The calls made while a message or a connection callback was being
  /// delivered (the real library ends the process on them), by name.
  std::vector<std::string> callsOnLibraryThread() const;
  /// True on this thread while the fake delivers a message or a callback.
  static bool deliveringAsLibrary();
  std::shared_ptr<FakeRtcVideoSource> fakeSource() const { return source_; }

 private:
  void noteCallLocked(std::source_location where = std::source_location::current());

  mutable std::mutex mutex_;
  std::shared_ptr<RtcConnectionObserver> observer_;
  std::vector<std::string> remoteOffers_;
  std::optional<std::string> local_;
  std::vector<AddedCandidate> candidates_;
  std::vector<RtcVideoEncodingLimits> limits_;
  std::vector<std::string> tracks_;
  int closes_ = 0;
  std::vector<std::string> callsAfterClose_;
  std::vector<std::string> callsOnLibraryThread_;
  std::shared_ptr<FakeRtcVideoSource> source_ = std::make_shared<FakeRtcVideoSource>();
};

class FakeRtcEngine final : public RtcEngine {
 public:
  std::unique_ptr<RtcConnection> createConnection(const RtcTransportConfiguration& configuration) override;

  bool failCreation = false;
  /// Runs on each new connection before it is handed out (to script it).
  std::function<void(FakeRtcConnection&)> onCreate;
  /// Every connection made, in order (the engine keeps them alive only
  /// through these pointers while the peer owns the connection).
  std::vector<FakeRtcConnection*> connections;
  std::vector<RtcTransportConfiguration> configurations;
};

}  // namespace qmz
