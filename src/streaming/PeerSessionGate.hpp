#pragma once

// Whether the session a stream was offered under still lasts.
//
// A streaming device watches the screen and drives the desktop through its
// data channels; that right ends with its session. Every message of the
// device passes this gate on its way to the command queue or the fast path,
// so nothing it sent gets through once the session has ended, even before
// the peer itself is closed.

#include <atomic>
#include <memory>
#include <optional>

#include "base/Clock.hpp"
#include "protocol/Uuid.hpp"
#include "runtime/HostState.hpp"

namespace qmz {

/// Open while the session lasts: until it is ended or its expiry has
/// passed, whichever comes first; once shut it stays shut. Thread-safe.
class PeerSessionGate {
 public:
  /// Without a session (tests, benchmarks) the gate is open until shut.
  PeerSessionGate(std::optional<HostSession> session, std::shared_ptr<const Clock> clock)
      : session_(std::move(session)), clock_(std::move(clock)) {}

  PeerSessionGate(const PeerSessionGate&) = delete;
  PeerSessionGate& operator=(const PeerSessionGate&) = delete;

  /// The session the peer was offered under, if any.
  std::optional<Uuid> sessionID() const { return session_ ? std::optional<Uuid>(session_->id) : std::nullopt; }

  bool isOpen() const {
    if (shut_.load()) return false;
    return !session_ || clock_->now() < session_->expiresAt;
  }

  /// The session ended (or the peer closed): nothing passes from now on.
  void shut() { shut_.store(true); }

 private:
  const std::optional<HostSession> session_;  // the session the stream was offered under
  const std::shared_ptr<const Clock> clock_;  // judges its expiry
  std::atomic<bool> shut_{false};             // set once, for good
};

}  // namespace qmz
