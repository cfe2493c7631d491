#pragma once

// The host's single streaming peer behind the WebRTC routes.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/SerialExecutor.hpp"
#include "streaming/RtcSessionManager.hpp"
#include "streaming/WebRTCPeer.hpp"

namespace qmz {

/// Holds at most one `WebRTCPeer`, replaced by every offer. One offer (or
/// renegotiation) is answered at a time; the manager's lock is never held
/// while a peer answers, closes or switches its capture, so candidates and
/// capture-target reads are served meanwhile. Transport states reach the
/// handler in the order they happened, on one thread ("qmz.rtc.state").
class WebRTCSessionManager final : public RtcSessionManager {
 public:
  /// Remote candidates kept while there is no peer; the oldest go first.
  static constexpr std::size_t maxPendingCandidates = 200;

  explicit WebRTCSessionManager(WebRTCPeerServices services);
  ~WebRTCSessionManager() override;
  WebRTCSessionManager(const WebRTCSessionManager&) = delete;
  WebRTCSessionManager& operator=(const WebRTCSessionManager&) = delete;

  void setFallbackHandler(std::function<void()> handler) override;
  void setTransportStateHandler(std::function<void(HostTransportState)> handler) override;
  WebRTCOfferResponse applyOffer(const WebRTCOfferRequest& offer, PreferredRoute peerRoute,
                                 const HostSession& session) override;
  void endSession(const Uuid& sessionID) override;
  WebRTCOfferResponse renegotiate(const std::string& offerSDP) override;
  void addCandidate(const ICECandidateRequest& candidate) override;
  CaptureTarget currentCaptureTarget() override;
  std::optional<CaptureTarget> previousCaptureTarget() override;
  std::pair<std::int64_t, std::int64_t> setCaptureTarget(const CaptureTarget& target) override;
  void endStream() override;

  /// The current peer (tests).
  std::shared_ptr<WebRTCPeer> currentPeer();
  /// Waits until every transport state reported so far reached the handler.
  void flushTransportStates();

 private:
  /// Queues `state` for the handler installed when `handler` was read.
  void report(const std::shared_ptr<std::function<void(HostTransportState)>>& handler, HostTransportState state);
  /// The same for a state of the peer numbered `generation`: dropped when it
  /// reaches the front of the queue after that peer was replaced or ended,
  /// so a late state of a gone peer never follows the states that came
  /// after it.
  void reportForPeer(const std::shared_ptr<std::function<void(HostTransportState)>>& handler,
                     std::uint64_t generation, HostTransportState state);

  WebRTCPeerServices services_;
  std::unique_ptr<SerialExecutor> states_;  // the one FIFO of transport states

  std::mutex mutex_;  // guards the fields below
  std::shared_ptr<WebRTCPeer> peer_;
  bool isApplyingOffer_ = false;
  std::vector<ICECandidateRequest> pendingCandidates_;
  // The replaced peer's target and the session it was offered under: a
  // window is restored only for a new offer of that same session, and
  // forgotten when that session ends, so it never becomes another device's
  // stream.
  struct RememberedTarget {
    CaptureTarget target;
    std::optional<Uuid> sessionID;
  };
  std::optional<RememberedTarget> lastCaptureTarget_;
  std::shared_ptr<std::function<void()>> onFallbackToDisplay_;
  std::shared_ptr<std::function<void(HostTransportState)>> onTransportStateChange_;

  // The newest peer's number: bumped by every new peer and every session
  // end; read on the state thread.
  std::atomic<std::uint64_t> peerGeneration_{0};
};

}  // namespace qmz
