// The device's data channels, its client messages and commands, and the
// fallback when a window stream stops.

#include <string_view>

#include "commands/CommandQueue.hpp"
#include "commands/FastPathScheduler.hpp"
#include "commands/WindowAwareExecutor.hpp"
#include "protocol/CommandPayload.hpp"
#include "protocol/ControlCommand.hpp"
#include "protocol/SessionRecords.hpp"
#include "streaming/QualityPresets.hpp"
#include "streaming/StreamLog.hpp"
#include "streaming/WebRTCPeer.hpp"

namespace qmz {
namespace {

constexpr std::string_view controlLabel = "control-v1";
constexpr std::string_view pointerLabel = "pointer-v1";
constexpr std::uint8_t pingByte = 0x01;
constexpr std::uint8_t pongByte = 0x02;

// How often and how far apart a stopped capture is tried again.
constexpr int maxCaptureRetries = 5;
constexpr std::chrono::seconds captureRetryDelay{2};

std::string presetName(QualityPreset preset) { return std::string(rawValue(preset)); }

}  // namespace

bool WebRTCPeer::isFastPathKind(CommandKind kind) {
  return kind == CommandKind::pointerMove || kind == CommandKind::scroll || kind == CommandKind::scroll2D ||
         kind == CommandKind::pointerDrag;
}

void WebRTCPeer::onDataChannel(std::shared_ptr<RtcDataChannel> channel) {
  std::string label = channel->label();
  if (label != controlLabel && label != pointerLabel) return;  // never read
  {
    std::lock_guard lock(mutex_);
    (label == controlLabel ? controlChannel_ : pointerChannel_) = channel;
  }
  std::weak_ptr<WebRTCPeer> weakPeer = weak_from_this();
  std::weak_ptr<RtcDataChannel> weakChannel = channel;
  channel->setMessageHandler([weakPeer, weakChannel](std::span<const std::uint8_t> data, bool) {
    auto peer = weakPeer.lock();
    auto channel = weakChannel.lock();
    if (peer && channel) peer->onChannelMessage(channel, data);
    releaseOffLibraryThread(std::move(peer));
  });
}

void WebRTCPeer::onChannelMessage(const std::shared_ptr<RtcDataChannel>& channel,
                                  std::span<const std::uint8_t> data) {
  // A device whose session has ended is not answered at all, not even a ping.
  if (!gate_->isOpen()) return;
  if (data.size() == 1 && data[0] == pingByte) {
    const std::uint8_t pong = pongByte;
    channel->send(std::span(&pong, 1), true);
    return;
  }
  handleControlMessage(data);
}

void WebRTCPeer::handleControlMessage(std::span<const std::uint8_t> data) {
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  try {
    handleClientMessage(decodeJson<ClientMessage>(text));
    return;
  } catch (const std::exception&) {
    // not a client message: try it as a command
  }
  std::optional<SessionCommandRequest> request;
  try {
    request.emplace(decodeJson<SessionCommandRequest>(text));
  } catch (const std::exception& error) {
    streamLog(std::string("[WebRTC] コマンドデコード失敗: ") + error.what());
    return;
  }
  std::optional<CommandPayload> payload;
  try {
    payload.emplace(request->payload());
  } catch (const std::exception& error) {
    streamLog(std::string("[WebRTC] ペイロード変換失敗: ") + error.what());
    return;
  }
  auto command = ControlCommand::make(Uuid::random(), CommandSource::human, 100, *payload, false,
                                      services_.clock->now());
  dispatchCommand(std::move(command));
}

void WebRTCPeer::handleClientMessage(const ClientMessage& message) {
  if (auto preset = message.qualityPreset()) {
    QualityPreset old;
    {
      std::lock_guard lock(mutex_);
      old = currentPreset_;
    }
    if (old == *preset) {
      streamLog("[WebRTC] qualityPreset 受信: 既に " + presetName(old) + " のため無視");
      return;
    }
    {
      std::lock_guard lock(mutex_);
      currentPreset_ = *preset;
      activeOverride_.reset();
    }
    streamLog("[WebRTC] qualityPreset 受信: " + presetName(old) + " → " + presetName(*preset));
    postClientReconfigure(true);
    return;
  }

  const ClientInfo& info = *message.clientInfo();
  QualityPreset old;
  int oldMaxShortEdge;
  QualityPreset preset;
  int newMaxShortEdge;
  std::int64_t clientShortEdge = info.shortEdge();
  {
    std::lock_guard lock(mutex_);
    old = currentPreset_;
    preset = info.preferredPreset.value_or(old);
    currentPreset_ = preset;
    lastClientShortEdge_ = clientShortEdge;
    activeOverride_.reset();
    oldMaxShortEdge = maxShortEdge_;
    maxShortEdge_ = captureShortEdge(preset, clientShortEdge);
    newMaxShortEdge = maxShortEdge_;
  }
  streamLog("[WebRTC] clientInfo 受信: " + std::to_string(info.screenWidth) + "x" + std::to_string(info.screenHeight) +
            " scale=" + decimalText(info.scaleFactor) + " shortEdge=" + std::to_string(clientShortEdge) +
            " preset=" + presetName(preset) + " → maxShortEdge=" + std::to_string(newMaxShortEdge));
  if (preset == old && newMaxShortEdge == oldMaxShortEdge) {
    // The override was cleared above: the bitrate must follow, or the
    // stream stays at the lowered rate with no override recorded.
    postBitrateUpdate();
    return;
  }
  postClientReconfigure(false);
}

void WebRTCPeer::postBitrateUpdate() {
  {
    std::lock_guard lock(mutex_);
    // The waiting update reads the preset and override when it runs.
    if (bitrateUpdatePending_) return;
    bitrateUpdatePending_ = true;
  }
  postToPeerExecutor([](WebRTCPeer& peer) {
    {
      std::lock_guard lock(peer.mutex_);
      peer.bitrateUpdatePending_ = false;
    }
    peer.applyBitrate(peer.currentCaptureTarget());
  });
}

void WebRTCPeer::postClientReconfigure(bool afterPresetChange) {
  {
    std::lock_guard lock(mutex_);
    // The waiting switch reads the preset and short edge when it runs, so it
    // already serves this message: a flood of messages costs one switch.
    if (clientReconfigurePending_) return;
    clientReconfigurePending_ = true;
  }
  postToPeerExecutor([afterPresetChange](WebRTCPeer& peer) {
    {
      std::lock_guard lock(peer.mutex_);
      peer.clientReconfigurePending_ = false;
    }
    try {
      peer.reconfigureCapture(peer.currentCaptureTarget());
      streamLog(afterPresetChange ? "[WebRTC] qualityPreset によるキャプチャ再設定完了"
                                  : "[WebRTC] clientInfo によるキャプチャ再設定完了");
    } catch (const std::exception& error) {
      streamLog(std::string(afterPresetChange ? "[WebRTC] qualityPreset によるキャプチャ再設定失敗: "
                                              : "[WebRTC] clientInfo によるキャプチャ再設定失敗: ") +
                error.what());
    }
  });
}

std::optional<ControlCommand> WebRTCPeer::fittedToCapturedWindow(const ControlCommand& command) const {
  // Pointer coordinates are fitted into a captured window, so input never
  // lands outside what the device sees.
  auto windowID = currentCaptureTarget().windowID();
  if (!windowID) return command;
  auto lookup = services_.windowBounds;
  try {
    return PointerBoundsGuard::clampedCommand(command, *windowID,
                                              [lookup](std::uint32_t id) -> std::optional<DesktopRect> {
                                                return lookup ? lookup->bounds(id) : std::nullopt;
                                              });
  } catch (const std::exception& error) {
    streamLog(std::string("[WebRTC] pointer bounds check failed: ") + error.what());
    return std::nullopt;
  }
}

void WebRTCPeer::dispatchCommand(ControlCommand command) {
  // Looked at again here and just before the queue and the injector: the
  // session may end while a message is on its way. The fitting into a
  // captured window happens there too, off the library's thread.
  if (!gate_->isOpen()) return;
  if (isFastPathKind(command.kind) && fastPathScheduler_) {
    fastPathScheduler_->submit(std::move(command));
    return;
  }
  if (!services_.queue) return;
  bool full = false;
  bool firstDrop = false;
  {
    std::lock_guard lock(mutex_);
    full = commandsAwaitingQueue_ >= maxCommandsAwaitingQueue;
    if (full) {
      firstDrop = !std::exchange(droppingCommands_, true);
    } else {
      droppingCommands_ = false;
      ++commandsAwaitingQueue_;
    }
  }
  if (full) {
    // One line per burst: a flood must not turn into a flood of lines.
    if (firstDrop) {
      streamLog("[WebRTC] command dropped: " + std::to_string(maxCommandsAwaitingQueue) +
                " commands already wait for the queue");
    }
    return;
  }
  auto queue = services_.queue;
  // Enqueueing writes an audit record: not on the library's thread.
  postToPeerExecutor([queue, command](WebRTCPeer& peer) {
    {
      std::lock_guard lock(peer.mutex_);
      --peer.commandsAwaitingQueue_;
    }
    if (!peer.gate_->isOpen()) return;
    auto fitted = peer.fittedToCapturedWindow(command);
    if (!fitted) return;
    // Tied to the session the stream was offered under, so that the
    // command ends with it even when it ends just after the gate.
    queue->enqueue(*fitted, std::nullopt, peer.gate_->sessionID());
  });
}

std::vector<ControlCommand> WebRTCPeer::aimedAtCapturedWindow(const ControlCommand& command) const {
  const bool wheel = command.kind == CommandKind::scroll || command.kind == CommandKind::scroll2D;
  auto windowID = currentCaptureTarget().windowID();
  if (!wheel || !windowID) {
    auto fitted = fittedToCapturedWindow(command);
    if (!fitted) return {};
    return {*fitted};
  }
  auto lookup = services_.windowBounds;
  auto bounds = lookup ? lookup->bounds(*windowID) : std::nullopt;
  if (!bounds || !(bounds->width > 0) || !(bounds->height > 0)) {
    streamLog(std::string("[WebRTC] pointer bounds check failed: ") + PointerBoundsGuardError(*windowID).what());
    return {};
  }
  // The wheel goes where the pointer is: on the desktop beside the window
  // it would turn the window manager's desktops over instead.
  // Where a window kept above the captured one covers it, the wheel would
  // turn that window instead: it goes to a point that is the window's own.
  const auto aim = PointerBoundsGuard::wheelAim(
      *bounds, lookup->pointer(), [&](const DesktopPoint& point) { return lookup->ownsPoint(*windowID, point); });
  if (!aim.reachable) {
    streamLog(std::string("[WebRTC] wheel dropped: ") + WindowCoveredError(*windowID).what());
    return {};
  }
  if (!aim.moveTo) return {command};
  const CommandPayload move{CommandPayload::PointerMove{aim.moveTo->x, aim.moveTo->y}};
  return {ControlCommand::make(command.id, command.source, command.priority, move, command.dangerous, command.createdAt),
          command};
}

// --- stream stopped ---------------------------------------------------------

void WebRTCPeer::onStreamStopped() {
  postToPeerExecutor([](WebRTCPeer& peer) {
    {
      std::lock_guard lock(peer.mutex_);
      if (peer.closed_) return;
    }
    if (peer.currentCaptureTarget().kind() != CaptureTarget::Kind::window) return;
    streamLog("[WebRTC] ウィンドウストリーム停止 - ディスプレイキャプチャにフォールバック");
    try {
      peer.reconfigureCapture(CaptureTarget::display());
    } catch (const std::exception& error) {
      streamLog(std::string("[WebRTC] フォールバック失敗: ") + error.what());
      peer.recordCaptureTarget(CaptureTarget::display());
      peer.scheduleCaptureRetry();
      return;
    }
    std::function<void()> handler;
    {
      std::lock_guard lock(peer.mutex_);
      handler = peer.onFallbackToDisplay_;
    }
    if (handler) handler();
  });
}

void WebRTCPeer::scheduleCaptureRetry(int attempt) {
  if (attempt > maxCaptureRetries) return;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || (attempt == 1 && captureRetryPending_)) return;  // one chain of retries at a time
    captureRetryPending_ = true;
  }
  std::weak_ptr<WebRTCPeer> weak = weak_from_this();
  services_.scheduler->schedule(captureRetryDelay, [weak, attempt] {
    auto peer = weak.lock();
    if (!peer) return;
    peer->postToPeerExecutor([attempt](WebRTCPeer& p) {
      {
        std::lock_guard lock(p.mutex_);
        p.captureRetryPending_ = false;
        if (p.closed_) return;
      }
      try {
        p.reconfigureCapture(p.currentCaptureTarget());
      } catch (const std::exception& error) {
        streamLog(std::string("[ScreenCapture] キャプチャ再試行失敗: ") + error.what());
        p.scheduleCaptureRetry(attempt + 1);
      }
    });
  });
}

}  // namespace qmz
