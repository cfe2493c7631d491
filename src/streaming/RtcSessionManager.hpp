#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "network/PreferredRoute.hpp"
#include "protocol/CaptureTarget.hpp"
#include "protocol/SignalingRecords.hpp"
#include "runtime/HostState.hpp"

namespace qmz {

/// Why the session manager refused a signalling step.
class RtcSessionManagerError : public std::exception {
 public:
  enum class Code { offerInProgress, peerNotEstablished };

  explicit RtcSessionManagerError(Code code) : code_(code) {}
  Code code() const { return code_; }
  const char* what() const noexcept override {
    return code_ == Code::offerInProgress ? "offerInProgress" : "peerNotEstablished";
  }

 private:
  Code code_;
};

/// Holds at most one WebRTC peer (the screen stream and its data channels)
/// and applies one offer at a time; a concurrent offer is refused, not
/// queued. Thread-safe.
class RtcSessionManager {
 public:
  virtual ~RtcSessionManager() = default;

  /// Called, from any thread, when a window stream falls back to the whole
  /// display. Replaces the earlier handler.
  virtual void setFallbackHandler(std::function<void()> handler) = 0;

  /// Called at each transport-state change of the peer. Replaces the earlier
  /// handler.
  virtual void setTransportStateHandler(std::function<void(HostTransportState)> handler) = 0;

  /// Replaces any peer with a new one for this offer (its client information
  /// as the initial one), bound to `session`, and returns the answer (type
  /// "answer"). A window the replaced peer captured is captured again only
  /// when that peer was offered under the same session. Throws
  /// RtcSessionManagerError offerInProgress while another offer is being
  /// applied; other failures pass through.
  virtual WebRTCOfferResponse applyOffer(const WebRTCOfferRequest& offer, PreferredRoute peerRoute,
                                         const HostSession& session) = 0;

  /// The session `sessionID` has ended. When the peer was offered under it,
  /// none of the device's messages is delivered from now on, the peer is
  /// closed (capture stopped, channels and connection closed) before this
  /// returns, and the transport state goes back to idle. Any other peer is
  /// left alone. A capture target remembered from the session is forgotten.
  virtual void endSession(const Uuid& sessionID) = 0;

  /// The existing peer's answer (type "answer") to a new offer; the peer
  /// keeps its data channels. Throws offerInProgress, or peerNotEstablished
  /// when there is no peer.
  virtual WebRTCOfferResponse renegotiate(const std::string& offerSDP) = 0;

  /// Hands the candidate to the peer, or keeps it (in arrival order) until a
  /// peer exists. Never fails.
  virtual void addCandidate(const ICECandidateRequest& candidate) = 0;

  /// The peer's capture target; the whole main display when there is no
  /// peer or the peer has closed.
  virtual CaptureTarget currentCaptureTarget() = 0;

  /// The target of the peer the latest offer replaced, until a target is set,
  /// an offer of another session comes, or that peer's session ends.
  virtual std::optional<CaptureTarget> previousCaptureTarget() = 0;

  /// Reconfigures the peer's capture and returns the new pixel width and
  /// height. Throws RtcSessionManagerError when there is no peer, or the
  /// peer's error when it cannot capture the target.
  virtual std::pair<std::int64_t, std::int64_t> setCaptureTarget(const CaptureTarget& target) = 0;

  /// Closes the peer, if any, and waits until its capture has stopped: the
  /// host is stopping and no stream may outlive it. A later offer starts a
  /// new peer as usual.
  virtual void endStream() {}
};

}  // namespace qmz
