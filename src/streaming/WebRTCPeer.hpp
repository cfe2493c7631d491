#pragma once

// One WebRTC session with one paired device: the screen as a single H.264
// track, the device's data channels, and the quality adaptation.

#include <chrono>
#include <cstdint>
#include <exception>
#include <future>
#include <span>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Clock.hpp"
#include "base/Executor.hpp"
#include "base/Scheduler.hpp"
#include "base/SerialExecutor.hpp"
#include "capture/DisplayManager.hpp"
#include "commands/CommandExecutor.hpp"
#include "desktop/WindowBoundsLookup.hpp"
#include "network/PreferredRoute.hpp"
#include "protocol/CaptureTarget.hpp"
#include "protocol/CommandVocabulary.hpp"
#include "protocol/ControlCommand.hpp"
#include "protocol/SignalingRecords.hpp"
#include "runtime/HostState.hpp"
#include "streaming/AdaptiveQuality.hpp"
#include "streaming/PeerSessionGate.hpp"
#include "streaming/RtcAdapter.hpp"
#include "streaming/VideoCapturer.hpp"

namespace qmz {

class CommandQueue;
class FastPathScheduler;

/// Why the peer could not be set up, answer or switch its capture.
class WebRTCPeerError : public std::exception {
 public:
  enum class Code { failedToCreatePeerConnection, missingLocalDescription, windowNotFound, peerClosed };
  explicit WebRTCPeerError(Code code) : code_(code) {}
  Code code() const { return code_; }
  const char* what() const noexcept override;

 private:
  Code code_;
};

/// What a peer needs from the host. Shared by every peer of a session
/// manager.
struct WebRTCPeerServices {
  std::shared_ptr<RtcEngine> engine;
  std::shared_ptr<CommandQueue> queue;
  /// Injects fast-path pointer motion; without one, motion is queued too.
  std::shared_ptr<CommandExecutor> fastPathInjector;
  /// Where each peer's fast path injects; a thread of the peer's own
  /// ("qmz.fastpath") when null.
  std::shared_ptr<Executor> fastPathExecutor;
  std::shared_ptr<DisplayManager> displayManager;
  std::shared_ptr<WindowBoundsLookup> windowBounds;
  VideoCapturerFactory capturerFactory;
  /// Timers (ICE waits, recovery grace, statistics) and the time they read.
  std::shared_ptr<Scheduler> scheduler;
  std::shared_ptr<const Clock> clock;
  /// The connection's ICE servers; read for every new peer.
  std::function<RtcTransportConfiguration()> transportConfiguration;
};

/// Thread-safe. Library callbacks and data-channel messages arrive on its
/// signalling thread, where nothing may wait for the library (it ends the
/// process) nor for the X server: whatever would is handed to the peer's
/// own executor ("qmz.rtc.peer"), or to the fast path's thread for
/// pointer motion. The capturer is started, stopped and switched only on
/// that executor, so those steps never overlap.
class WebRTCPeer : public std::enable_shared_from_this<WebRTCPeer> {
 public:
  static constexpr const char* videoTrackID = "screen0";
  static constexpr const char* videoStreamID = "stream0";
  static constexpr std::chrono::milliseconds iceEarlyExit{80};
  static constexpr std::chrono::seconds recoveryGrace{20};
  /// How long a fresh answer waits for the connection to come up before the
  /// peer is closed as a failed one would be (no usable candidates, or a
  /// device that never finishes the handshake).
  static constexpr std::chrono::seconds connectTimeout{30};
  static constexpr std::chrono::seconds statisticsPeriod{2};
  /// The bandwidth line given to an offer's video without one: the highest
  /// maximum of any preset and target (kbit/s).
  static constexpr int maxVideoBitrateKbps = 14'000;
  /// Remote candidates kept before the offer is applied, and remote
  /// candidates handed to the library for one offer (early ones included);
  /// more are dropped, so a device cannot grow the library's lists either.
  static constexpr std::size_t maxPendingCandidates = 200;
  /// Data-channel commands waiting for the command queue (as many as it
  /// holds); a device sending faster than they are queued loses the rest.
  static constexpr std::size_t maxCommandsAwaitingQueue = 200;

  /// A peer that lives only as long as `session`: once the session has
  /// ended (endSession) or expired, nothing the device sends reaches the
  /// command queue or the fast path. Without a session (tests, benchmarks)
  /// that holds until the peer closes. Throws WebRTCPeerError
  /// failedToCreatePeerConnection.
  static std::shared_ptr<WebRTCPeer> create(WebRTCPeerServices services, std::optional<ClientInfo> initialClientInfo,
                                            PreferredRoute peerRoute,
                                            std::optional<HostSession> session = std::nullopt);
  ~WebRTCPeer();
  WebRTCPeer(const WebRTCPeer&) = delete;
  WebRTCPeer& operator=(const WebRTCPeer&) = delete;

  /// The transport configuration of a real host: the public STUN servers,
  /// the TURN server of the environment, a candidate pool of 4.
  static RtcTransportConfiguration transportConfiguration();

  /// The answer SDP (candidates gathered so far inside) to a fresh offer;
  /// closes the data channels of an earlier negotiation. Waits up to the
  /// route's ICE time (automatic 2.0 s, lan 0.4 s, tailscale 1.2 s).
  std::string answer(const std::string& offerSDP);
  /// The same for a later offer on this connection; the data channels stay.
  std::string answerForRenegotiatedOffer(const std::string& offerSDP);
  /// Adds a remote candidate now, or after the offer has been applied.
  void addCandidate(const ICECandidateRequest& candidate);

  void setOnFallbackToDisplay(std::function<void()> handler);
  void setOnConnectionStateChange(std::function<void(HostTransportState)> handler);

  /// Stops everything: message delivery, timer, statistics, capture (waited
  /// for), data channels, connection. A closed peer never calls into its
  /// connection again: its answers and capture switches throw peerClosed,
  /// and candidates, bitrates and statistics requests go nowhere.
  void close();
  /// close() has begun (on request, after the connect time-out or after the
  /// recovery grace).
  bool isClosed() const;

  /// The session this peer was offered under, if any.
  std::optional<Uuid> sessionID() const { return gate_->sessionID(); }
  /// That session has ended: from now on no message of the device is
  /// delivered. Returns at once; close() follows.
  void endSession() { gate_->shut(); }

  /// Switches the stream to `target` and returns the new pixel size. Throws
  /// WebRTCPeerError windowNotFound or peerClosed, or the capturer's error.
  std::pair<int, int> reconfigureCapture(const CaptureTarget& target);
  CaptureTarget currentCaptureTarget() const;
  /// Records the target without touching the capture (the manager's
  /// fallback after a failed restoration).
  void recordCaptureTarget(const CaptureTarget& target);

  /// Writes the preset's bitrate range and frame rate into the video sender.
  void applyBitrate(const CaptureTarget& target);
  void startAdaptiveStatsLoop();
  void stopAdaptiveStatsLoop();
  /// One statistics sample and its evaluation.
  void collectAdaptiveSample();

  /// Handles a data-channel payload as the device sent it (ping excepted).
  void handleControlMessage(std::span<const std::uint8_t> data);
  void handleClientMessage(const ClientMessage& message);
  /// Pointer motion and scrolls bypass the command queue.
  static bool isFastPathKind(CommandKind kind);

  /// Backing scale factor of a display (X11 has one pixel per point).
  static double scaleFactor(std::uint32_t displayID);

  // What tests and benchmarks look at.
  /// One statistics report of the connection; empty when it is closed.
  std::vector<RtcStatistic> statistics();
  QualityPreset currentPreset() const;
  std::optional<QualityPreset> activeOverride() const;
  int maxShortEdge() const;
  std::optional<std::int64_t> lastClientShortEdge() const;
  int frameRate() const;
  std::pair<int, int> captureSize() const;
  /// Runs everything already posted to the peer's executor.
  void flushForTesting();

 private:
  class ConnectionObserver;
  struct Private {};

 public:
  WebRTCPeer(Private, WebRTCPeerServices services, PreferredRoute peerRoute, std::optional<HostSession> session);

 private:
  void setUp(const std::optional<ClientInfo>& initialClientInfo);
  std::string answerOffer(const std::string& offerSDP);
  void waitForIceGatheringComplete(double timeoutSeconds);
  void finishIceWait(bool completed);
  void closeDataChannels();

  // Connection callbacks (library signalling thread).
  void onConnectionState(RtcPeerState state);
  void onIceConnectionState(RtcIceConnectionState state);
  void onLocalCandidate();
  void onDataChannel(std::shared_ptr<RtcDataChannel> channel);
  void onChannelMessage(const std::shared_ptr<RtcDataChannel>& channel, std::span<const std::uint8_t> data);

  void dispatchCommand(ControlCommand command);
  /// The command with its pointer coordinates fitted into the captured
  /// window (asks the X server for its bounds); none, with a line, when the
  /// window's bounds are unknown.
  std::optional<ControlCommand> fittedToCapturedWindow(const ControlCommand& command) const;
  /// What the fast path injects for a command: fitted as above, and wheel
  /// steps for a captured window led by a move of the pointer into it when
  /// it is outside (the wheel goes where the pointer is). Empty, with a
  /// line, when the window's bounds are unknown.
  std::vector<ControlCommand> aimedAtCapturedWindow(const ControlCommand& command) const;
  /// Lets go of a reference taken on one of the library's threads; the last
  /// one goes on the peer's executor instead, since the peer's end waits for
  /// that executor, which may be waiting for the library.
  static void releaseOffLibraryThread(std::shared_ptr<WebRTCPeer>&& peer);
  /// Writes the bitrate on the executor; one waiting there serves them all.
  void postBitrateUpdate();
  /// Switches the capture to the newest preset and client short edge on the
  /// executor; a switch already waiting there is not repeated.
  void postClientReconfigure(bool afterPresetChange);
  void report(HostTransportState state);
  void startConnectTimer();
  void startDisconnectedTimer(std::chrono::nanoseconds after);
  void cancelDisconnectedTimer();
  void onStreamStopped();
  void applyAdaptiveDowngrade();
  /// Tries to get frames flowing again after a failed restart or fallback.
  void scheduleCaptureRetry(int attempt = 1);
  /// Runs `work` on the peer's executor and waits for it (inline when
  /// already there).
  void runOnPeerExecutor(const std::function<void()>& work);
  void postToPeerExecutor(std::function<void(WebRTCPeer&)> work);
  /// The capture size of display `displayID` in pixels, short edge at most
  /// `maxShortEdge`.
  std::pair<int, int> displayCaptureSize(std::uint32_t displayID, int maxShortEdge) const;

  WebRTCPeerServices services_;
  PreferredRoute peerRoute_;
  const std::shared_ptr<PeerSessionGate> gate_;            // every message of the device passes it
  std::unique_ptr<RtcConnection> connection_;              // never replaced
  std::shared_ptr<RtcVideoSource> videoSource_;            // receives the capturer's frames
  std::unique_ptr<VideoCapturer> capturer_;                // touched on executor_ only
  std::shared_ptr<ConnectionObserver> observer_;           // forwards library callbacks here
  std::unique_ptr<SerialExecutor> executor_;               // capture start/stop/switch, tasks
  std::shared_ptr<FastPathScheduler> fastPathScheduler_;   // pointer motion past the queue; none without injector
  CaptureFilter capturerFilter_;                           // what capturer_ is set to; executor_ only

  mutable std::mutex mutex_;  // guards every field below
  int maxShortEdge_ = 1200;
  QualityPreset currentPreset_ = QualityPreset::standard;
  std::optional<QualityPreset> activeOverride_;
  std::optional<std::int64_t> lastClientShortEdge_;
  CaptureTarget currentCaptureTarget_ = CaptureTarget::display();
  std::pair<int, int> captureSize_{0, 0};
  int frameRate_ = 30;
  std::function<void()> onFallbackToDisplay_;
  std::function<void(HostTransportState)> onConnectionStateChange_;
  std::shared_ptr<RtcDataChannel> controlChannel_;
  std::shared_ptr<RtcDataChannel> pointerChannel_;
  std::shared_ptr<std::promise<bool>> iceGatheringWaiter_;  // the answer's pending ICE wait
  std::vector<ICECandidateRequest> pendingRemoteCandidates_;
  bool remoteDescriptionSet_ = false;  // candidates go straight to the library
  std::size_t remoteCandidatesAdded_ = 0;  // handed to the library since the last offer
  std::optional<Date> firstCandidateGeneratedAt_;
  TimerHandle iceGatherEarlyExitTask_;
  TimerHandle connectTimer_;       // closes a peer that never connects
  bool everConnected_ = false;     // the connection was up at least once
  TimerHandle disconnectedTimer_;
  TimerHandle adaptiveStatsTask_;
  std::shared_ptr<std::function<void()>> adaptiveLoopTick_;  // keeps the loop's tick alive
  std::uint64_t adaptiveGeneration_ = 0;  // ends an old statistics loop
  AdaptiveTracker adaptive_;
  bool closed_ = false;
  bool captureRetryPending_ = false;  // a capture retry is scheduled
  std::size_t commandsAwaitingQueue_ = 0;  // posted for the queue, not yet enqueued
  bool droppingCommands_ = false;          // the drop line was written for this burst
  bool clientReconfigurePending_ = false;  // a client message's switch waits on executor_
  bool bitrateUpdatePending_ = false;      // a client message's bitrate waits on executor_
};

}  // namespace qmz
