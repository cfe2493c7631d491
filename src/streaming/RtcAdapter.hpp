#pragma once

// The small surface of the WebRTC library that the streaming peer uses. The
// library itself is only included by WebRtcAdapter.cpp; the peer logic talks
// to these interfaces, so tests can stand a fake in for the library.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace qmz {

/// A failure reported by the WebRTC library (a refused description, a
/// connection it could not create, ...). `what()` is the library's message.
class RtcError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The connection's overall state, as the library reports it.
enum class RtcPeerState { fresh, connecting, connected, disconnected, failed, closed };

/// The ICE transport state; only failed and disconnected matter to the peer.
enum class RtcIceConnectionState { other, failed, disconnected };

enum class RtcIceGatheringState { fresh, gathering, complete };

/// One ICE server entry: its URLs and optional TURN credentials.
struct RtcIceServer {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;
};

/// How a new connection is set up: unified plan, max-bundle, RTCP mux
/// required and continual gathering are always on.
struct RtcTransportConfiguration {
  std::vector<RtcIceServer> iceServers;
  int candidatePoolSize = 0;
};

/// Encoder limits for the video sender (degradation preference balanced).
struct RtcVideoEncodingLimits {
  int minBitrateBps = 0;
  int maxBitrateBps = 0;
  int maxFramerate = 0;

  friend bool operator==(const RtcVideoEncodingLimits&, const RtcVideoEncodingLimits&) = default;
};

/// One statistics value, in the type the library gives it.
using RtcStatValue = std::variant<bool, std::int64_t, std::uint64_t, double, std::string>;

/// One statistics object ("outbound-rtp", "remote-inbound-rtp",
/// "candidate-pair", ...) with its defined scalar members.
struct RtcStatistic {
  std::string type;
  std::map<std::string, RtcStatValue> values;
};

/// A data channel that the device opened. Thread-safe.
class RtcDataChannel {
 public:
  /// Receives each message: its bytes and the sender's binary flag. Runs on
  /// the library's signalling thread.
  using MessageHandler = std::function<void(std::span<const std::uint8_t> data, bool binary)>;

  virtual ~RtcDataChannel() = default;

  virtual std::string label() const = 0;
  /// Queues one message; a channel that is not open drops it.
  virtual void send(std::span<const std::uint8_t> data, bool binary) = 0;
  virtual void close() = 0;
  /// Starts (or, with an empty handler, stops) delivering messages.
  virtual void setMessageHandler(MessageHandler handler) = 0;
};

/// Receives the connection's callbacks. Every call arrives on the library's
/// signalling thread; implementations must not call back into the
/// connection synchronously from there with a lock held.
class RtcConnectionObserver {
 public:
  virtual ~RtcConnectionObserver() = default;

  virtual void onConnectionState(RtcPeerState state) = 0;
  virtual void onIceConnectionState(RtcIceConnectionState state) = 0;
  virtual void onIceGatheringState(RtcIceGatheringState state) = 0;
  /// A local ICE candidate was gathered (it is not sent anywhere: the device
  /// reads the candidates from the answer).
  virtual void onLocalCandidate() = 0;
  virtual void onDataChannel(std::shared_ptr<RtcDataChannel> channel) = 0;
};

/// Where captured frames enter the library: converts each BGRA frame once
/// into the library's own I420 buffer and hands it to the encoder. At most
/// two converted frames are in flight; a frame that finds both busy is
/// dropped. Thread-safe.
class RtcVideoSource {
 public:
  virtual ~RtcVideoSource() = default;

  /// One frame of 32-bit B,G,R,A pixels, scaled to the announced output
  /// size when it differs. `timestampUs` is on the monotonic clock.
  virtual void pushBgraFrame(const std::uint8_t* pixels, int stride, int width, int height,
                             std::int64_t timestampUs) = 0;

  /// Announces the size and rate the encoder should receive.
  virtual void adaptOutputFormat(int width, int height, int fps) = 0;
};

/// One peer connection. Every call but setObserver() and videoSource() may
/// wait for the library's signalling thread, so none may be made on a thread
/// of the library (an observer callback, a data-channel message, a
/// candidate's `done`): the library ends the process on such a wait. The
/// adapter refuses them instead: it writes a line, tells
/// RtcEngine::Options::onLibraryThreadCall, and does nothing (the calls that
/// return a result throw RtcError).
class RtcConnection {
 public:
  virtual ~RtcConnection() = default;

  /// Attaches the observer that receives every later callback (the library
  /// needs one at creation; earlier callbacks are dropped). Null detaches.
  virtual void setObserver(std::shared_ptr<RtcConnectionObserver> observer) = 0;

  /// Applies the device's offer. Throws RtcError.
  virtual void setRemoteOffer(const std::string& sdp) = 0;
  virtual bool hasRemoteDescription() = 0;
  /// Creates the answer and returns its SDP. Throws RtcError.
  virtual std::string createAnswer() = 0;
  /// Sets the answer as local description; gathering starts. Throws RtcError.
  virtual void setLocalAnswer(const std::string& sdp) = 0;
  /// The current local description with the candidates gathered so far.
  virtual std::optional<std::string> localDescription() = 0;
  virtual RtcIceGatheringState iceGatheringState() = 0;

  /// Adds a remote candidate without waiting; `done` (may be empty) runs on
  /// a library thread with whether it was accepted.
  virtual void addIceCandidate(const std::string& candidate, int sdpMLineIndex,
                               const std::optional<std::string>& sdpMid,
                               std::function<void(bool accepted)> done) = 0;

  /// Adds the single video track ("screen0" in stream "stream0") fed by the
  /// source.
  virtual void addVideoTrack(const std::string& trackID, const std::string& streamID) = 0;
  virtual std::shared_ptr<RtcVideoSource> videoSource() = 0;

  /// Writes the limits into every encoding of each sender whose track is
  /// video, with degradation preference balanced. Returns how many senders
  /// were changed.
  virtual int setVideoEncodingLimits(const RtcVideoEncodingLimits& limits) = 0;
  /// The encoder's bitrate at the start of the call.
  virtual void setStartBitrate(int bitsPerSecond) = 0;

  /// Collects one statistics report. Throws RtcError when the library gives
  /// none (the connection is closed).
  virtual std::vector<RtcStatistic> statistics() = 0;

  /// Closes the connection; the closed state is reported afterwards. From
  /// then on the library is not called: the description, answer and
  /// statistics calls throw RtcError, a candidate's `done` gets false, and
  /// encoding limits and the start bitrate change nothing. Closing again
  /// does nothing.
  virtual void close() = 0;
};

/// Creates connections. One engine holds the library's threads and factory
/// and may serve many connections in turn.
class RtcEngine {
 public:
  struct Options {
    /// Gather only on 127.0.0.1 (tests): loopback is otherwise ignored.
    bool loopbackOnly = false;
    /// Let the encoder lower the resolution when the CPU is busy. Tests that
    /// check decoded sizes on a loaded machine turn it off.
    bool cpuAdaptation = true;
    /// Called with the call's name when the adapter refused a call made on
    /// one of the library's threads (tests fail on it).
    std::function<void(const std::string& call)> onLibraryThreadCall;
  };

  virtual ~RtcEngine() = default;

  /// Throws RtcError when the library gives no connection.
  virtual std::unique_ptr<RtcConnection> createConnection(const RtcTransportConfiguration& configuration) = 0;
};

/// The engine over the real library: H.264 Constrained Baseline (42e01f) is
/// the only video format the encoder side offers.
std::shared_ptr<RtcEngine> makeWebRtcEngine(RtcEngine::Options options = {});

}  // namespace qmz
