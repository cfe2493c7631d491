#pragma once

// The host's single active session and the state of the WebRTC transport.
//
// A session is bound to the peer address it was opened from and lasts a fixed
// time. The first read that finds it expired closes it (currentSessionID,
// statusSnapshot, or validate with an identifier); with a scheduler, a timer
// also closes it at its expiry, so what it granted (event sockets, the
// stream) ends then even when nobody asks. Opening a session replaces any
// other, whatever device held it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/Clock.hpp"
#include "base/Scheduler.hpp"
#include "protocol/Uuid.hpp"

namespace qmz {

/// Where the WebRTC transport of the current peer stands. Any state may
/// follow any other.
enum class HostTransportState { idle, negotiating, connected, recovering };

/// The session handed to a device that proved its identity.
struct HostSession {
  Uuid id;
  Date expiresAt;
};

/// What the shell shows: whether a session is active and, if so, the
/// transport state (idle otherwise).
struct HostStatusSnapshot {
  bool hasActiveSession = false;
  HostTransportState transportState = HostTransportState::idle;
  /// Why the device server is down, when a certificate-change rebuild and
  /// its rollback both failed; none while it serves (the runtime fills it).
  std::optional<std::string> deviceServerFailure = std::nullopt;

  friend bool operator==(const HostStatusSnapshot&, const HostStatusSnapshot&) = default;
};

/// Thread-safe; every operation is atomic with respect to the others and
/// never fails.
class HostState : public std::enable_shared_from_this<HostState> {
 public:
  /// With `expiryScheduler`, each session is also closed by a timer at its
  /// expiry; the timer needs the state to be owned by a shared_ptr (it holds
  /// only a weak reference). The scheduler must outlive the state.
  explicit HostState(const Clock& clock = SystemClock::shared(), Scheduler* expiryScheduler = nullptr);
  ~HostState();

  HostState(const HostState&) = delete;
  HostState& operator=(const HostState&) = delete;

  /// Opens a new session lasting `ttlSeconds` from now, bound to
  /// `remoteAddress` (none binds to no address), replacing any other, and
  /// resets the transport state to idle.
  HostSession openSession(double ttlSeconds, std::optional<std::string> remoteAddress);

  /// Drops the session (if any) and resets the transport state to idle.
  void closeSession();
  /// The same, only while `sessionID` is the active session.
  void closeSession(const Uuid& sessionID);

  /// The active session's identifier; closes the session first when its
  /// expiry is at or before now.
  std::optional<Uuid> currentSessionID();

  /// True when `sessionID` is the active, unexpired session and the request
  /// comes from the address it is bound to (compared as exact text). The
  /// steps run in a fixed order; an expired session is closed whatever
  /// identifier was presented, but a missing identifier changes nothing.
  bool validate(const std::optional<Uuid>& sessionID,
                const std::optional<std::string>& remoteAddress);

  /// validate() that also hands out the session it proved, read in the same
  /// step, so a caller can bind something to exactly that session.
  std::optional<HostSession> validatedSession(const std::optional<Uuid>& sessionID,
                                              const std::optional<std::string>& remoteAddress);

  /// A flag set once session `sessionID` has ended (closed, replaced or
  /// expired); already set when it is not the active session. Whatever the
  /// session granted may read it from any thread, without asking the state.
  std::shared_ptr<const std::atomic<bool>> endFlag(const Uuid& sessionID);

  /// Told the identifier of every session that ends: closed, replaced by a
  /// newer one, or found expired. Called after the state's lock is released,
  /// on the thread whose call ended the session.
  using SessionEndObserver = std::function<void(const Uuid& endedSessionID)>;

  /// Registers an observer; returns the number that removes it again.
  std::uint64_t addSessionEndObserver(SessionEndObserver observer);
  /// Once this returns the observer is not called again (a call already
  /// under way on another thread may still be running).
  void removeSessionEndObserver(std::uint64_t observerID);

  /// Stores the transport state, with or without a session.
  void setTransportState(HostTransportState state);

  /// Active flag and transport state; idle whenever no session is active.
  HostStatusSnapshot statusSnapshot();

 private:
  /// Closes the session when it has expired. Caller holds mutex_. Both
  /// return the identifier of the session they ended, if any.
  std::optional<Uuid> closeIfExpiredLocked();
  std::optional<Uuid> closeLocked();
  /// Tells the observers; call without mutex_ held.
  void notifyEnded(const std::optional<Uuid>& endedSessionID);
  /// Schedules the expiry check of session `sessionID` (number `sequence`)
  /// `after` from now; call without mutex_ held.
  void armExpiry(const Uuid& sessionID, std::uint64_t sequence, Scheduler::Duration after);
  /// The timer's check: closes `sessionID` when it is still active and has
  /// expired; when the wall clock says it has not yet, looks again later.
  void expireOnTimer(const Uuid& sessionID, std::uint64_t sequence);

  const Clock& clock_;  // time source for expiry
  Scheduler* const expiryScheduler_;  // closes sessions at their expiry; may be null
  std::mutex mutex_;    // guards every field below
  std::optional<Uuid> activeSessionID_;                 // the one active session
  std::optional<Date> activeSessionExpiresAt_;          // its expiry
  std::optional<std::string> activeSessionRemoteAddress_;  // the peer address it is bound to
  std::shared_ptr<std::atomic<bool>> activeSessionEnded_;  // set as it ends (endFlag)
  HostTransportState transportState_ = HostTransportState::idle;  // last reported transport state
  std::uint64_t sessionSequence_ = 0;  // counts opened sessions: the newest one's expiry timer is kept
  TimerHandle expiryTimer_;            // the active session's expiry check

  std::mutex observersMutex_;  // guards the two fields below; never held with mutex_
  std::map<std::uint64_t, SessionEndObserver> observers_;  // by registration number
  std::uint64_t nextObserverID_ = 1;                       // next registration number
};

}  // namespace qmz
