/*
 * Keeps the host's one streaming peer and serialises the offers that replace it. applyOffer closes
 * the old peer and remembers its capture target with its session, then builds the new peer,
 * replays the candidates that arrived early and answers the offer; renegotiate reuses the
 * installed peer. One mutex guards the peer, the offer flag, the candidate backlog, the remembered
 * target and the handlers, and it is released before any peer call that can block. Transport
 * states pass through one serial executor, and each peer's states carry a generation number so
 * that a replaced or ended peer's states are dropped when they reach the front of the queue.
 */
#include "streaming/WebRTCSessionManager.hpp"

#include <future>

#include "streaming/StreamLog.hpp"

namespace qmz {

WebRTCSessionManager::WebRTCSessionManager(WebRTCPeerServices services)
    : services_(std::move(services)), states_(std::make_unique<SerialExecutor>("qmz.rtc.state")) {}

// Closes the current peer the same way endStream does, before the members (and the state executor)
// are destroyed.
WebRTCSessionManager::~WebRTCSessionManager() { endStream(); }

void WebRTCSessionManager::endStream() {
  std::shared_ptr<WebRTCPeer> peer;
  {
    std::lock_guard lock(mutex_);
    // Taking the peer out under the lock and closing it after the lock is released keeps the lock
    // free while close runs; unlike endSession, no idle state is reported and the generation is
    // left unchanged.
    peer = std::move(peer_);
    peer_.reset();
  }
  if (peer) {
    // Clearing the callback first keeps the states produced by the close from reaching the
    // transport handler.
    peer->setOnConnectionStateChange({});
    peer->close();
  }
}

void WebRTCSessionManager::endSession(const Uuid& sessionID) {
  std::shared_ptr<WebRTCPeer> peer;
  std::shared_ptr<std::function<void(HostTransportState)>> transport;
  {
    std::lock_guard lock(mutex_);
    // The remembered window of the ending session is forgotten even when that session has no live
    // peer, so it is never restored for another session.
    if (lastCaptureTarget_ && lastCaptureTarget_->sessionID == sessionID) lastCaptureTarget_.reset();
    // A session that does not own the installed peer changes nothing: a late end of session A
    // after session B has offered leaves B's stream running.
    if (!peer_ || peer_->sessionID() != sessionID) return;
    peer = std::move(peer_);
    peer_.reset();
    transport = onTransportStateChange_;
    // Bumping the generation makes every still-queued state of this peer fail the check in
    // reportForPeer, so the idle reported below is the session's last state.
    ++peerGeneration_;
  }
  // Shut before anything else: a message that arrives while the peer closes
  // is not delivered.
  peer->endSession();
  streamLog("[RtcSession] session ended: closing its stream");
  peer->setOnConnectionStateChange({});
  peer->close();
  report(transport, HostTransportState::idle);
}

void WebRTCSessionManager::setFallbackHandler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  // Held through a shared_ptr so applyOffer can copy it under the lock and call it later without
  // the lock; an empty function clears the handler.
  onFallbackToDisplay_ = handler ? std::make_shared<std::function<void()>>(std::move(handler)) : nullptr;
}

void WebRTCSessionManager::setTransportStateHandler(std::function<void(HostTransportState)> handler) {
  std::lock_guard lock(mutex_);
  onTransportStateChange_ =
      handler ? std::make_shared<std::function<void(HostTransportState)>>(std::move(handler)) : nullptr;
}

void WebRTCSessionManager::report(const std::shared_ptr<std::function<void(HostTransportState)>>& handler,
                                  HostTransportState state) {
  if (!handler) return;
  // The task holds its own copy of the handler pointer, so replacing the handler later does not
  // redirect states already queued.
  states_->post([handler, state] { (*handler)(state); });
}

void WebRTCSessionManager::reportForPeer(const std::shared_ptr<std::function<void(HostTransportState)>>& handler,
                                         std::uint64_t generation, HostTransportState state) {
  if (!handler) return;
  states_->post([this, handler, generation, state] {
    // The generation is compared when the task runs, not when it is posted: peer 3 posts
    // connected, endSession raises the number to 4 before the executor gets there, and connected
    // is dropped.
    if (generation == peerGeneration_.load()) (*handler)(state);
  });
}

// Works because the executor runs tasks in posting order: once this task fulfils the promise,
// every earlier state has been handed to its handler. It waits on the executor's own thread, so it
// must not be called from a task on that executor.
void WebRTCSessionManager::flushTransportStates() {
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  states_->post([done] { done->set_value(); });
  future.wait();
}

WebRTCOfferResponse WebRTCSessionManager::applyOffer(const WebRTCOfferRequest& offer, PreferredRoute peerRoute,
                                                     const HostSession& session) {
  std::shared_ptr<WebRTCPeer> old;
  std::shared_ptr<std::function<void()>> fallback;
  std::shared_ptr<std::function<void(HostTransportState)>> transport;
  {
    std::lock_guard lock(mutex_);
    // A second offer or renegotiation fails at once instead of waiting; every exit below clears
    // the flag again.
    if (isApplyingOffer_) throw RtcSessionManagerError(RtcSessionManagerError::Code::offerInProgress);
    isApplyingOffer_ = true;
    // Taking the old peer out now means candidates arriving during the negotiation are buffered
    // for the new peer instead of going to the one being closed.
    old = std::move(peer_);
    peer_.reset();
    fallback = onFallbackToDisplay_;
    transport = onTransportStateChange_;
  }
  // Not gated by a generation: no new peer number exists yet.
  report(transport, HostTransportState::negotiating);
  // Shared by both failure paths: reports idle, then clears the flag, before the caller rethrows.
  auto fail = [&] {
    report(transport, HostTransportState::idle);
    std::lock_guard lock(mutex_);
    isApplyingOffer_ = false;
  };

  if (old) {
    // The old peer's target is remembered together with its session; after the answer it is kept
    // only if the new offer comes from that same session.
    RememberedTarget remembered{old->currentCaptureTarget(), old->sessionID()};
    {
      std::lock_guard lock(mutex_);
      lastCaptureTarget_ = remembered;
    }
    old->setOnConnectionStateChange({});
    old->close();
    old.reset();
  }

  std::shared_ptr<WebRTCPeer> peer;
  try {
    // If creation throws, no peer is installed and the old one is already closed.
    peer = WebRTCPeer::create(services_, offer.clientInfo, peerRoute, session);
  } catch (...) {
    fail();
    throw;
  }
  // Captures the fallback handler as it was read at the start of the offer; a later
  // setFallbackHandler does not reach this peer.
  peer->setOnFallbackToDisplay([fallback] {
    if (fallback) (*fallback)();
  });
  // No peer is installed until the line below, so no session end can come
  // between this number and the installation.
  const std::uint64_t generation = ++peerGeneration_;
  peer->setOnConnectionStateChange(
      [this, transport, generation](HostTransportState state) { reportForPeer(transport, generation, state); });

  std::vector<ICECandidateRequest> pending;
  {
    std::lock_guard lock(mutex_);
    peer_ = peer;
    // Candidates buffered while no peer was installed are replayed in arrival order; from here on
    // addCandidate hands new ones straight to this peer.
    pending = std::move(pendingCandidates_);
    pendingCandidates_.clear();
  }
  for (const auto& candidate : pending) peer->addCandidate(candidate);

  std::string answer;
  try {
    // If the answer throws, the new peer stays installed; only the flag is cleared and idle is
    // reported.
    answer = peer->answer(offer.sdp);
  } catch (...) {
    fail();
    throw;
  }

  std::optional<CaptureTarget> restore;
  {
    std::lock_guard lock(mutex_);
    // The same device offering again under session X after a drop gets its window back; an offer
    // from session Y discards it.
    if (lastCaptureTarget_ && lastCaptureTarget_->sessionID != session.id) lastCaptureTarget_.reset();
    if (lastCaptureTarget_) restore = lastCaptureTarget_->target;
  }
  // Only a window target is restored; any other remembered kind leaves the new peer's target as it
  // is.
  if (restore && restore->kind() == CaptureTarget::Kind::window) {
    try {
      peer->reconfigureCapture(*restore);
    } catch (const std::exception& error) {
      streamLog(std::string("[RtcSession] キャプチャ対象復元失敗 (display にフォールバック): ") + error.what());
      {
        std::lock_guard lock(mutex_);
        // A failed restore forgets the window, so no later offer retries it, and the peer records
        // display as its target.
        lastCaptureTarget_.reset();
      }
      peer->recordCaptureTarget(CaptureTarget::display());
    }
  }

  {
    std::lock_guard lock(mutex_);
    isApplyingOffer_ = false;
  }
  return WebRTCOfferResponse{answer, "answer"};
}

WebRTCOfferResponse WebRTCSessionManager::renegotiate(const std::string& offerSDP) {
  std::shared_ptr<WebRTCPeer> peer;
  {
    std::lock_guard lock(mutex_);
    // Checked in this order: an offer in progress is reported even when there is no peer yet.
    if (isApplyingOffer_) throw RtcSessionManagerError(RtcSessionManagerError::Code::offerInProgress);
    if (!peer_) throw RtcSessionManagerError(RtcSessionManagerError::Code::peerNotEstablished);
    isApplyingOffer_ = true;
    peer = peer_;
  }
  std::string answer;
  try {
    // A peer that closed itself (connect time-out, lost connection) has no
    // stream left to renegotiate.
    if (peer->isClosed()) throw RtcSessionManagerError(RtcSessionManagerError::Code::peerNotEstablished);
    answer = peer->answerForRenegotiatedOffer(offerSDP);
  } catch (...) {
    std::lock_guard lock(mutex_);
    isApplyingOffer_ = false;
    throw;
  }
  std::lock_guard lock(mutex_);
  isApplyingOffer_ = false;
  return WebRTCOfferResponse{answer, "answer"};
}

void WebRTCSessionManager::addCandidate(const ICECandidateRequest& candidate) {
  std::shared_ptr<WebRTCPeer> peer;
  {
    std::lock_guard lock(mutex_);
    if (!peer_) {
      // The backlog is capped at maxPendingCandidates: at 200 entries the 201st candidate evicts
      // the oldest one.
      if (pendingCandidates_.size() >= maxPendingCandidates) pendingCandidates_.erase(pendingCandidates_.begin());
      pendingCandidates_.push_back(candidate);
      return;
    }
    peer = peer_;
  }
  // Called outside the lock, so the peer may take its time while offers and target reads go on.
  peer->addCandidate(candidate);
}

CaptureTarget WebRTCSessionManager::currentCaptureTarget() {
  auto peer = currentPeer();
  // A peer that closed itself streams nothing: its window must not hold
  // commands or snapshots. A new offer of its session still restores it.
  if (!peer || peer->isClosed()) return CaptureTarget::display();
  return peer->currentCaptureTarget();
}

std::optional<CaptureTarget> WebRTCSessionManager::previousCaptureTarget() {
  std::lock_guard lock(mutex_);
  if (!lastCaptureTarget_) return std::nullopt;
  return lastCaptureTarget_->target;
}

std::pair<std::int64_t, std::int64_t> WebRTCSessionManager::setCaptureTarget(const CaptureTarget& target) {
  auto peer = currentPeer();
  // A closed peer counts as none: the device must offer again first.
  if (!peer || peer->isClosed()) throw RtcSessionManagerError(RtcSessionManagerError::Code::offerInProgress);
  auto size = peer->reconfigureCapture(target);
  {
    std::lock_guard lock(mutex_);
    // An explicit choice replaces the remembered window, so a later offer of the same session does
    // not bring back the older one.
    lastCaptureTarget_.reset();
  }
  return {size.first, size.second};
}

std::shared_ptr<WebRTCPeer> WebRTCSessionManager::currentPeer() {
  std::lock_guard lock(mutex_);
  return peer_;
}

}  // namespace qmz
