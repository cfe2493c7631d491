#include "streaming/WebRTCPeer.hpp"

#include <algorithm>
#include <future>

#include "commands/FastPathScheduler.hpp"
#include "protocol/IceServerRegistry.hpp"
#include "protocol/SDPMunging.hpp"
#include "streaming/QualityPresets.hpp"
#include "streaming/StreamLog.hpp"

namespace qmz {

const char* WebRTCPeerError::what() const noexcept {
  switch (code_) {
    case Code::failedToCreatePeerConnection: return "failedToCreatePeerConnection";
    case Code::missingLocalDescription: return "missingLocalDescription";
    case Code::windowNotFound: return "windowNotFound";
    case Code::peerClosed: return "peerClosed";
  }
  return "WebRTCPeerError";
}

/// Forwards the connection's callbacks to the peer while it exists; the
/// connection keeps this object, so it must not keep the peer. Each
/// callback runs on the library's signalling thread and only does what
/// never waits there.
class WebRTCPeer::ConnectionObserver final : public RtcConnectionObserver {
 public:
  explicit ConnectionObserver(std::weak_ptr<WebRTCPeer> peer) : peer_(std::move(peer)) {}
  void onConnectionState(RtcPeerState state) override {
    forward([state](WebRTCPeer& p) { p.onConnectionState(state); });
  }
  void onIceConnectionState(RtcIceConnectionState state) override {
    forward([state](WebRTCPeer& p) { p.onIceConnectionState(state); });
  }
  void onIceGatheringState(RtcIceGatheringState state) override {
    if (state != RtcIceGatheringState::complete) return;
    forward([](WebRTCPeer& p) { p.finishIceWait(true); });
  }
  void onLocalCandidate() override {
    forward([](WebRTCPeer& p) { p.onLocalCandidate(); });
  }
  void onDataChannel(std::shared_ptr<RtcDataChannel> channel) override {
    forward([&channel](WebRTCPeer& p) { p.onDataChannel(std::move(channel)); });
  }

 private:
  template <typename Work>
  void forward(Work&& work) {
    auto peer = peer_.lock();
    if (!peer) return;
    work(*peer);
    releaseOffLibraryThread(std::move(peer));
  }

  std::weak_ptr<WebRTCPeer> peer_;
};

void WebRTCPeer::releaseOffLibraryThread(std::shared_ptr<WebRTCPeer>&& peer) {
  if (!peer) return;
  if (peer.use_count() > 1) {
    peer.reset();
    return;
  }
  // The last reference: the peer's end waits for its executor, which may be
  // waiting for the library right now. Its own thread lets it go instead.
  SerialExecutor& executor = *peer->executor_;
  executor.post([last = std::move(peer)] {});
}

RtcTransportConfiguration WebRTCPeer::transportConfiguration() {
  RtcTransportConfiguration configuration;
  for (auto url : IceServerRegistry::defaultStunURLs) {
    configuration.iceServers.push_back(RtcIceServer{{std::string(url)}, std::nullopt, std::nullopt});
  }
  for (auto& turn : IceServerRegistry::additionalTurnServersFromProcess()) {
    configuration.iceServers.push_back(RtcIceServer{turn.urls, turn.username, turn.credential});
  }
  configuration.candidatePoolSize = IceServerRegistry::candidatePoolSize;
  return configuration;
}

double WebRTCPeer::scaleFactor(std::uint32_t) { return 1.0; }

namespace {

/// The fast path's injector behind the peer's session gate: motion still
/// buffered when the session ends is dropped, not injected. Motion is fitted
/// into the captured window here, on the fast path's thread: the window's
/// bounds come from the X server, which the library's thread that received
/// the message must not wait for.
class GatedExecutor final : public CommandExecutor {
 public:
  GatedExecutor(std::shared_ptr<CommandExecutor> inner, std::shared_ptr<const PeerSessionGate> gate,
                std::function<std::vector<ControlCommand>(const ControlCommand&)> fitted)
      : inner_(std::move(inner)), gate_(std::move(gate)), fitted_(std::move(fitted)) {}
  void execute(const ControlCommand& command, std::stop_token stop) override {
    if (!gate_->isOpen()) return;
    for (const ControlCommand& fitted : fitted_(command)) {
      if (!gate_->isOpen()) return;
      inner_->execute(fitted, stop);
    }
  }

 private:
  const std::shared_ptr<CommandExecutor> inner_;
  const std::shared_ptr<const PeerSessionGate> gate_;
  const std::function<std::vector<ControlCommand>(const ControlCommand&)> fitted_;
};

}  // namespace

WebRTCPeer::WebRTCPeer(Private, WebRTCPeerServices services, PreferredRoute peerRoute,
                       std::optional<HostSession> session)
    : services_(std::move(services)),
      peerRoute_(peerRoute),
      gate_(std::make_shared<PeerSessionGate>(std::move(session), services_.clock)) {}

WebRTCPeer::~WebRTCPeer() {
  iceGatherEarlyExitTask_.cancel();
  connectTimer_.cancel();
  disconnectedTimer_.cancel();
  adaptiveStatsTask_.cancel();
  if (connection_) connection_->setObserver(nullptr);
}

std::shared_ptr<WebRTCPeer> WebRTCPeer::create(WebRTCPeerServices services,
                                               std::optional<ClientInfo> initialClientInfo,
                                               PreferredRoute peerRoute, std::optional<HostSession> session) {
  auto peer = std::make_shared<WebRTCPeer>(Private{}, std::move(services), peerRoute, std::move(session));
  peer->setUp(initialClientInfo);
  return peer;
}

void WebRTCPeer::setUp(const std::optional<ClientInfo>& initialClientInfo) {
  // Preset, frame rate and the largest short edge the device can use.
  QualityPreset preset = QualityPreset::standard;
  if (initialClientInfo) {
    preset = initialClientInfo->preferredPreset.value_or(QualityPreset::standard);
    lastClientShortEdge_ = initialClientInfo->shortEdge();
  }
  maxShortEdge_ = captureShortEdge(preset, lastClientShortEdge_);
  currentPreset_ = preset;
  frameRate_ = qualityPresetValues(preset).frameRate;

  executor_ = std::make_unique<SerialExecutor>("qmz.rtc.peer");
  if (services_.fastPathInjector) {
    std::weak_ptr<WebRTCPeer> weak = weak_from_this();
    auto fitted = [weak](const ControlCommand& command) -> std::vector<ControlCommand> {
      auto peer = weak.lock();
      if (!peer) return {};
      return peer->aimedAtCapturedWindow(command);
    };
    fastPathScheduler_ = FastPathScheduler::create(
        std::make_shared<GatedExecutor>(services_.fastPathInjector, gate_, std::move(fitted)), 64,
        services_.fastPathExecutor);
  }
  auto configure = services_.transportConfiguration ? services_.transportConfiguration
                                                    : &WebRTCPeer::transportConfiguration;
  try {
    connection_ = services_.engine->createConnection(configure());
  } catch (const RtcError& error) {
    streamLog(std::string("[WebRTC] PeerConnection 作成失敗: ") + error.what());
    throw WebRTCPeerError(WebRTCPeerError::Code::failedToCreatePeerConnection);
  }
  if (!connection_) throw WebRTCPeerError(WebRTCPeerError::Code::failedToCreatePeerConnection);

  std::uint32_t display = services_.displayManager->activeMainDisplayID();
  auto size = displayCaptureSize(display, maxShortEdge_);
  captureSize_ = size;

  videoSource_ = connection_->videoSource();
  videoSource_->adaptOutputFormat(size.first, size.second, frameRate_);
  capturerFilter_ = CaptureFilter::display(display);
  capturer_ = services_.capturerFactory(videoSource_, size.first, size.second, frameRate_, capturerFilter_);

  observer_ = std::make_shared<ConnectionObserver>(weak_from_this());
  connection_->setObserver(observer_);
  std::weak_ptr<WebRTCPeer> weak = weak_from_this();
  capturer_->setOnStreamStopped([weak] {
    if (auto peer = weak.lock()) peer->onStreamStopped();
  });
  connection_->addVideoTrack(videoTrackID, videoStreamID);
  applyBitrate(CaptureTarget::display());
}

std::pair<int, int> WebRTCPeer::displayCaptureSize(std::uint32_t displayID, int maxShortEdge) const {
  DesktopRect bounds = services_.displayManager->activeDisplayBounds(displayID).value_or(DesktopRect{});
  double scale = scaleFactor(displayID);
  return computeCaptureSize(DesktopRect{bounds.x, bounds.y, bounds.width * scale, bounds.height * scale},
                            maxShortEdge);
}

// --- answer -----------------------------------------------------------------

std::string WebRTCPeer::answer(const std::string& offerSDP) {
  closeDataChannels();
  // Armed before the offer is applied: a device may fail to connect however
  // long the answer takes.
  startConnectTimer();
  return answerOffer(offerSDP);
}

void WebRTCPeer::startConnectTimer() {
  std::weak_ptr<WebRTCPeer> weak = weak_from_this();
  auto task = services_.scheduler->schedule(connectTimeout, [weak] {
    auto peer = weak.lock();
    if (!peer) return;
    {
      std::lock_guard lock(peer->mutex_);
      if (peer->closed_ || peer->everConnected_) return;
    }
    const std::string seconds = decimalText(static_cast<double>(connectTimeout.count()));
    streamLog("[WebRTC] 接続タイムアウト (" + seconds + "秒) - 接続されないため close 実行");
    peer->postToPeerExecutor([](WebRTCPeer& p) { p.close(); });
  });
  TimerHandle previous;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || everConnected_) {
      previous = task;
    } else {
      previous = std::exchange(connectTimer_, task);
    }
  }
  previous.cancel();
}

std::string WebRTCPeer::answerForRenegotiatedOffer(const std::string& offerSDP) { return answerOffer(offerSDP); }

void WebRTCPeer::closeDataChannels() {
  std::shared_ptr<RtcDataChannel> control;
  std::shared_ptr<RtcDataChannel> pointer;
  {
    std::lock_guard lock(mutex_);
    control = std::move(controlChannel_);
    pointer = std::move(pointerChannel_);
    controlChannel_.reset();
    pointerChannel_.reset();
  }
  for (auto& channel : {control, pointer}) {
    if (!channel) continue;
    channel->close();
    channel->setMessageHandler({});
  }
}

std::string WebRTCPeer::answerOffer(const std::string& offerSDP) {
  TimerHandle earlyExit;
  {
    std::lock_guard lock(mutex_);
    if (closed_) throw WebRTCPeerError(WebRTCPeerError::Code::peerClosed);
    firstCandidateGeneratedAt_.reset();
    earlyExit = std::exchange(iceGatherEarlyExitTask_, TimerHandle());
  }
  earlyExit.cancel();

  // The library makes the encoder when the local description is applied,
  // before any sender parameters reach it, and takes its first bitrate cap
  // from the offer's bandwidth line; without one it logs an error and
  // assumes one. The cap is the top of every preset's range, so the range
  // written below is what limits the encoder.
  connection_->setRemoteOffer(SDPMunging::withVideoBandwidth(offerSDP, maxVideoBitrateKbps));
  std::vector<ICECandidateRequest> pending;
  {
    std::lock_guard lock(mutex_);
    pending = std::move(pendingRemoteCandidates_);
    pendingRemoteCandidates_.clear();
    remoteDescriptionSet_ = true;
    remoteCandidatesAdded_ = pending.size();
  }
  for (const auto& candidate : pending) {
    auto added = std::make_shared<std::promise<void>>();
    auto future = added->get_future();
    connection_->addIceCandidate(candidate.candidate, candidate.sdpMLineIndex, candidate.sdpMid,
                                 [added](bool) { added->set_value(); });
    future.wait_for(std::chrono::seconds(5));  // a refused candidate is ignored
  }

  std::string answerSDP = connection_->createAnswer();
  connection_->setLocalAnswer(answerSDP);
  // Sender parameters set before negotiation do not survive it.
  applyBitrate(currentCaptureTarget());

  double timeout = peerRoute_ == PreferredRoute::lan         ? 0.4
                   : peerRoute_ == PreferredRoute::tailscale ? 1.2
                                                             : 2.0;
  waitForIceGatheringComplete(timeout);

  auto local = connection_->localDescription();
  if (!local) throw WebRTCPeerError(WebRTCPeerError::Code::missingLocalDescription);
  std::string munged = SDPMunging::applyLowLatency(*local);
  if (munged == *local) {
    streamLog("[WebRTC] SDP munging: a=mid:0 が見つからないため低遅延パラメータを挿入できませんでした");
  }
  return munged;
}

void WebRTCPeer::waitForIceGatheringComplete(double timeoutSeconds) {
  if (connection_->iceGatheringState() == RtcIceGatheringState::complete) return;
  auto waiter = std::make_shared<std::promise<bool>>();
  auto result = waiter->get_future();
  std::optional<Date> first;
  {
    std::lock_guard lock(mutex_);
    first = firstCandidateGeneratedAt_;
    iceGatheringWaiter_ = waiter;
  }
  std::weak_ptr<WebRTCPeer> weak = weak_from_this();
  if (first) {
    auto elapsed = services_.clock->now() - *first;
    if (elapsed >= iceEarlyExit) {
      finishIceWait(true);
    } else {
      // The candidate's time is a wall-clock reading: one set back since then
      // must not stretch the rest of the wait past the early exit itself.
      Scheduler::Duration rest = std::min<Scheduler::Duration>(iceEarlyExit - elapsed, iceEarlyExit);
      services_.scheduler->schedule(rest, [weak] {
        if (auto peer = weak.lock()) peer->finishIceWait(true);
      });
    }
    result.wait();
    return;
  }
  auto timeout = std::chrono::duration_cast<Scheduler::Duration>(std::chrono::duration<double>(timeoutSeconds));
  services_.scheduler->schedule(timeout, [weak] {
    if (auto peer = weak.lock()) peer->finishIceWait(false);
  });
  if (result.get()) return;
  std::string seconds = decimalText(timeoutSeconds);
  switch (peerRoute_) {
    case PreferredRoute::automatic:
      streamLog("[WebRTC] ICE gathering タイムアウト (" + seconds + "秒) - リモート経路では接続が不安定になる可能性あり");
      break;
    case PreferredRoute::lan:
      streamLog("[WebRTC] ICE gathering 継続中 (" + seconds + "秒) - LAN 経路のため candidate trickle で続行");
      break;
    case PreferredRoute::tailscale:
      streamLog("[WebRTC] ICE gathering 継続中 (" + seconds + "秒) - Tailnet 経路 (DERP fallback あり)");
      break;
  }
}

void WebRTCPeer::finishIceWait(bool completed) {
  std::shared_ptr<std::promise<bool>> waiter;
  {
    std::lock_guard lock(mutex_);
    waiter = std::move(iceGatheringWaiter_);
    iceGatheringWaiter_.reset();
  }
  if (waiter) waiter->set_value(completed);
}

void WebRTCPeer::onLocalCandidate() {
  {
    std::lock_guard lock(mutex_);
    if (firstCandidateGeneratedAt_) return;
    firstCandidateGeneratedAt_ = services_.clock->now();
  }
  std::weak_ptr<WebRTCPeer> weak = weak_from_this();
  auto task = services_.scheduler->schedule(iceEarlyExit, [weak] {
    if (auto peer = weak.lock()) peer->finishIceWait(true);
  });
  TimerHandle previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::exchange(iceGatherEarlyExitTask_, task);
  }
  previous.cancel();
}

void WebRTCPeer::addCandidate(const ICECandidateRequest& candidate) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    if (!remoteDescriptionSet_) {
      // Bounded: a device that never offers cannot grow this without end.
      if (pendingRemoteCandidates_.size() >= maxPendingCandidates) {
        pendingRemoteCandidates_.erase(pendingRemoteCandidates_.begin());
      }
      pendingRemoteCandidates_.push_back(candidate);
      return;
    }
    // The library keeps every candidate it is given: past the bound the
    // rest of this offer's candidates are dropped.
    if (remoteCandidatesAdded_ >= maxPendingCandidates) return;
    ++remoteCandidatesAdded_;
  }
  connection_->addIceCandidate(candidate.candidate, candidate.sdpMLineIndex, candidate.sdpMid, {});
}

// --- connection states ------------------------------------------------------

void WebRTCPeer::setOnFallbackToDisplay(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  onFallbackToDisplay_ = std::move(handler);
}

void WebRTCPeer::setOnConnectionStateChange(std::function<void(HostTransportState)> handler) {
  std::lock_guard lock(mutex_);
  onConnectionStateChange_ = std::move(handler);
}

void WebRTCPeer::report(HostTransportState state) {
  std::function<void(HostTransportState)> handler;
  {
    std::lock_guard lock(mutex_);
    handler = onConnectionStateChange_;
  }
  if (handler) handler(state);
}

void WebRTCPeer::onConnectionState(RtcPeerState state) {
  const std::string grace = decimalText(static_cast<double>(recoveryGrace.count()));
  switch (state) {
    case RtcPeerState::fresh:
    case RtcPeerState::connecting:
      return;
    case RtcPeerState::connected: {
      TimerHandle connectTimer;
      {
        std::lock_guard lock(mutex_);
        everConnected_ = true;
        connectTimer = std::exchange(connectTimer_, TimerHandle());
      }
      connectTimer.cancel();
      cancelDisconnectedTimer();
      report(HostTransportState::connected);
      postToPeerExecutor([](WebRTCPeer& peer) {
        {
          std::lock_guard lock(peer.mutex_);
          if (peer.closed_) return;
        }
        try {
          peer.capturer_->start();
        } catch (const std::exception& error) {
          streamLog(std::string("[ScreenCapture] キャプチャ開始失敗: ") + error.what());
        }
      });
      startAdaptiveStatsLoop();
      return;
    }
    case RtcPeerState::disconnected:
      streamLog("[WebRTC] PeerConnection disconnected - " + grace + "秒間回復を待機");
      report(HostTransportState::recovering);
      startDisconnectedTimer(recoveryGrace);
      return;
    case RtcPeerState::failed:
      streamLog("[WebRTC] PeerConnection failed - " + grace + "秒間再オファーを待機");
      report(HostTransportState::recovering);
      startDisconnectedTimer(recoveryGrace);
      return;
    case RtcPeerState::closed:
      cancelDisconnectedTimer();
      report(HostTransportState::idle);
      return;
  }
}

void WebRTCPeer::onIceConnectionState(RtcIceConnectionState state) {
  if (state == RtcIceConnectionState::failed) {
    streamLog("[WebRTC] ICE connection failed - PeerConnection state による回復待機へ移行");
  } else if (state == RtcIceConnectionState::disconnected) {
    streamLog("[WebRTC] ICE disconnected");
  }
}

void WebRTCPeer::startDisconnectedTimer(std::chrono::nanoseconds after) {
  cancelDisconnectedTimer();
  std::weak_ptr<WebRTCPeer> weak = weak_from_this();
  auto task = services_.scheduler->schedule(after, [weak] {
    streamLog("[WebRTC] disconnected タイムアウト - close 実行");
    if (auto peer = weak.lock()) peer->postToPeerExecutor([](WebRTCPeer& p) { p.close(); });
  });
  TimerHandle previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::exchange(disconnectedTimer_, task);
  }
  previous.cancel();
}

void WebRTCPeer::cancelDisconnectedTimer() {
  TimerHandle timer;
  {
    std::lock_guard lock(mutex_);
    timer = std::exchange(disconnectedTimer_, TimerHandle());
  }
  timer.cancel();
}

void WebRTCPeer::close() {
  // First, so that nothing the device sent meanwhile is delivered.
  gate_->shut();
  TimerHandle connectTimer;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    connectTimer = std::exchange(connectTimer_, TimerHandle());
  }
  connectTimer.cancel();
  cancelDisconnectedTimer();
  stopAdaptiveStatsLoop();
  report(HostTransportState::idle);
  runOnPeerExecutor([this] { capturer_->stop(); });
  closeDataChannels();
  connection_->close();
  finishIceWait(true);
}

// --- executor ---------------------------------------------------------------

void WebRTCPeer::runOnPeerExecutor(const std::function<void()>& work) {
  if (executor_->isCurrent()) {
    work();
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  executor_->post([&work, done] {
    try {
      work();
      done->set_value();
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  future.get();
}

void WebRTCPeer::postToPeerExecutor(std::function<void(WebRTCPeer&)> work) {
  std::weak_ptr<WebRTCPeer> weak = weak_from_this();
  executor_->post([weak, work = std::move(work)] {
    if (auto peer = weak.lock()) work(*peer);
  });
}

std::vector<RtcStatistic> WebRTCPeer::statistics() {
  if (isClosed()) return {};
  try {
    return connection_->statistics();
  } catch (const RtcError&) {
    return {};
  }
}

void WebRTCPeer::flushForTesting() { runOnPeerExecutor([] {}); }

// --- accessors --------------------------------------------------------------

bool WebRTCPeer::isClosed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

CaptureTarget WebRTCPeer::currentCaptureTarget() const {
  std::lock_guard lock(mutex_);
  return currentCaptureTarget_;
}

void WebRTCPeer::recordCaptureTarget(const CaptureTarget& target) {
  std::lock_guard lock(mutex_);
  currentCaptureTarget_ = target;
}

QualityPreset WebRTCPeer::currentPreset() const {
  std::lock_guard lock(mutex_);
  return currentPreset_;
}

std::optional<QualityPreset> WebRTCPeer::activeOverride() const {
  std::lock_guard lock(mutex_);
  return activeOverride_;
}

int WebRTCPeer::maxShortEdge() const {
  std::lock_guard lock(mutex_);
  return maxShortEdge_;
}

std::optional<std::int64_t> WebRTCPeer::lastClientShortEdge() const {
  std::lock_guard lock(mutex_);
  return lastClientShortEdge_;
}

int WebRTCPeer::frameRate() const {
  std::lock_guard lock(mutex_);
  return frameRate_;
}

std::pair<int, int> WebRTCPeer::captureSize() const {
  std::lock_guard lock(mutex_);
  return captureSize_;
}

}  // namespace qmz
