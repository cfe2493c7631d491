/*
 * Keeps the host's one session behind mutex_. Every path that ends a session goes through
 * closeLocked, which clears the fields, sets that session's end flag and returns the ended
 * identifier. The caller then releases the lock and passes that identifier to notifyEnded, so
 * observers run with no state lock held. Expiry is found lazily by reads and, with a scheduler, by
 * a timer that openSession arms after the lock is released. Each timer carries the session's
 * sequence number, so only the newest session's timer is kept. Observers have their own mutex and
 * are copied before they are called.
 */
#include "runtime/HostState.hpp"

#include <chrono>
#include <cmath>
#include <utility>
#include <vector>

namespace qmz {

namespace {

/// Seconds as a clock duration. Lifetimes beyond a century (or not a number)
/// are cut back so the expiry cannot overflow the clock's range.
Date::duration lifetime(double seconds) {
  // About 3,153,600,000 seconds (100 years of 365 days). For example lifetime(1e12) gives that
  // limit, and NaN gives 0, so the session's expiry equals its opening time and the first check
  // (which uses <= now) closes it.
  constexpr double limit = 100.0 * 365 * 24 * 3600;
  if (std::isnan(seconds)) seconds = 0;
  if (seconds > limit) seconds = limit;
  if (seconds < -limit) seconds = -limit;
  // The cast truncates any fraction finer than the clock's tick.
  return std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

HostState::HostState(const Clock& clock, Scheduler* expiryScheduler)
    : clock_(clock), expiryScheduler_(expiryScheduler) {}

HostState::~HostState() { expiryTimer_.cancel(); }

HostSession HostState::openSession(double ttlSeconds, std::optional<std::string> remoteAddress) {
  // The identifier and expiry are computed before the lock is taken, so the critical section only
  // swaps fields.
  const Uuid id = Uuid::random();
  const Date::duration ttl = lifetime(ttlSeconds);
  const Date expiresAt = clock_.now() + ttl;
  std::optional<Uuid> replaced;
  std::uint64_t sequence = 0;
  {
    std::lock_guard lock(mutex_);
    // Ends any previous session, setting its end flag. Its identifier is kept so observers hear of
    // it once the lock is released.
    replaced = closeLocked();
    activeSessionID_ = id;
    // A fresh flag for each session: flags already handed out for the replaced session stay set,
    // while this one starts false.
    activeSessionEnded_ = std::make_shared<std::atomic<bool>>(false);
    activeSessionExpiresAt_ = expiresAt;
    activeSessionRemoteAddress_ = std::move(remoteAddress);
    transportState_ = HostTransportState::idle;
    // Incremented under the same lock as the fields, so the number matches this session. armExpiry
    // compares it with sessionSequence_ to decide which timer survives.
    sequence = ++sessionSequence_;
  }
  // Called after the lock is released, because armExpiry takes mutex_ itself and std::mutex is not
  // recursive.
  armExpiry(id, sequence, std::chrono::duration_cast<Scheduler::Duration>(ttl));
  notifyEnded(replaced);
  return HostSession{id, expiresAt};
}

void HostState::armExpiry(const Uuid& sessionID, std::uint64_t sequence, Scheduler::Duration after) {
  // Without a scheduler, expiry is only noticed by the reads that call closeIfExpiredLocked or
  // check the expiry.
  if (!expiryScheduler_) return;
  std::weak_ptr<HostState> weak = weak_from_this();
  if (weak.expired()) return;  // not owned by a shared_ptr: expiry stays lazy
  // The callback holds only a weak reference, so a timer firing after the state is destroyed does
  // nothing. schedule runs without mutex_ held.
  TimerHandle timer = expiryScheduler_->schedule(after, [weak, sessionID, sequence] {
    if (auto self = weak.lock()) self->expireOnTimer(sessionID, sequence);
  });
  TimerHandle dropped;
  {
    std::lock_guard lock(mutex_);
    // Sessions opened at once may arm in either order: only the newest
    // session's timer is kept, so none of them can cancel a newer one's.
    dropped = sequence == sessionSequence_ ? std::exchange(expiryTimer_, timer) : timer;
  }
  // Cancelled outside the lock. `dropped` is either the replaced older timer or this new one.
  // Example: sessions 1 and 2 open together and 2 arms first; when 1 arms, its sequence 1 differs
  // from 2, so 1 cancels its own timer.
  dropped.cancel();
}

void HostState::expireOnTimer(const Uuid& sessionID, std::uint64_t sequence) {
  std::optional<Uuid> ended;
  std::optional<Scheduler::Duration> again;
  {
    std::lock_guard lock(mutex_);
    // A timer left over from a closed or replaced session finds a different identifier (or none)
    // and returns without effect.
    if (activeSessionID_ != sessionID || !activeSessionExpiresAt_) return;
    const Date now = clock_.now();
    if (*activeSessionExpiresAt_ <= now) {
      ended = closeLocked();
    } else {
      // The timer runs on a monotonic clock and expiry is wall-clock time:
      // the wall clock was set back meanwhile, so look again when it is due.
      again = std::chrono::duration_cast<Scheduler::Duration>(*activeSessionExpiresAt_ - now);
    }
  }
  notifyEnded(ended);
  // Re-armed with the same sequence. If a newer session opened in the meantime, armExpiry sees a
  // different sessionSequence_ and cancels this timer at once.
  if (again) armExpiry(sessionID, sequence, *again);
}

void HostState::closeSession() {
  std::optional<Uuid> ended;
  {
    std::lock_guard lock(mutex_);
    ended = closeLocked();
  }
  notifyEnded(ended);
}

void HostState::closeSession(const Uuid& sessionID) {
  std::optional<Uuid> ended;
  {
    std::lock_guard lock(mutex_);
    // A close that names a replaced or already-closed session leaves the current one alone.
    if (activeSessionID_ == sessionID) ended = closeLocked();
  }
  notifyEnded(ended);
}

std::optional<Uuid> HostState::currentSessionID() {
  std::optional<Uuid> current;
  std::optional<Uuid> ended;
  {
    std::lock_guard lock(mutex_);
    ended = closeIfExpiredLocked();
    current = activeSessionID_;
  }
  notifyEnded(ended);
  return current;
}

bool HostState::validate(const std::optional<Uuid>& sessionID,
                         const std::optional<std::string>& remoteAddress) {
  return validatedSession(sessionID, remoteAddress).has_value();
}

std::optional<HostSession> HostState::validatedSession(const std::optional<Uuid>& sessionID,
                                                       const std::optional<std::string>& remoteAddress) {
  // Returns before taking the lock, so a request without an identifier does not close an expired
  // session.
  if (!sessionID) return std::nullopt;
  std::optional<Uuid> ended;
  std::optional<HostSession> proved;
  {
    std::lock_guard lock(mutex_);
    if (!activeSessionID_ || !activeSessionExpiresAt_) return std::nullopt;
    // Expiry comes before the identifier check so that any request after the
    // expiry ends the session, even one that presents a stale identifier.
    if (*activeSessionExpiresAt_ <= clock_.now()) {
      ended = closeLocked();
    } else if (*sessionID == *activeSessionID_ &&
               (!activeSessionRemoteAddress_ ||
                (remoteAddress && *remoteAddress == *activeSessionRemoteAddress_))) {
      // Copied under the lock, so the identifier and expiry are those of the session just checked.
      // A session bound to no address accepts any address; a bound one rejects a request that has
      // no address.
      proved = HostSession{*activeSessionID_, *activeSessionExpiresAt_};
    }
  }
  notifyEnded(ended);
  return proved;
}

std::shared_ptr<const std::atomic<bool>> HostState::endFlag(const Uuid& sessionID) {
  {
    std::lock_guard lock(mutex_);
    // The caller shares ownership of the flag. When closeLocked later drops the state's pointer
    // and stores true, the caller's copy still sees it.
    if (activeSessionID_ == sessionID && activeSessionEnded_) return activeSessionEnded_;
  }
  // An unknown or ended identifier gets a new flag that is already set.
  return std::make_shared<const std::atomic<bool>>(true);
}

std::uint64_t HostState::addSessionEndObserver(SessionEndObserver observer) {
  std::lock_guard lock(observersMutex_);
  // Numbers start at 1 and only increase, so a removed number is not handed out again.
  const std::uint64_t observerID = nextObserverID_++;
  observers_.emplace(observerID, std::move(observer));
  return observerID;
}

void HostState::removeSessionEndObserver(std::uint64_t observerID) {
  std::lock_guard lock(observersMutex_);
  observers_.erase(observerID);
}

void HostState::notifyEnded(const std::optional<Uuid>& endedSessionID) {
  if (!endedSessionID) return;
  std::vector<SessionEndObserver> observers;
  {
    std::lock_guard lock(observersMutex_);
    observers.reserve(observers_.size());
    // Observers are copied under observersMutex_ and called after it is released, so an observer
    // may add or remove observers without deadlocking.
    for (const auto& [observerID, observer] : observers_) observers.push_back(observer);
  }
  for (const auto& observer : observers) observer(*endedSessionID);
}

void HostState::setTransportState(HostTransportState state) {
  std::lock_guard lock(mutex_);
  // Stored even without a session; statusSnapshot reports it only while a session is active.
  transportState_ = state;
}

HostStatusSnapshot HostState::statusSnapshot() {
  HostStatusSnapshot snapshot;
  std::optional<Uuid> ended;
  {
    std::lock_guard lock(mutex_);
    ended = closeIfExpiredLocked();
    // With no active session the snapshot keeps its defaults: false and idle.
    if (activeSessionID_) snapshot = HostStatusSnapshot{true, transportState_};
  }
  notifyEnded(ended);
  return snapshot;
}

std::optional<Uuid> HostState::closeIfExpiredLocked() {
  if (activeSessionExpiresAt_ && *activeSessionExpiresAt_ <= clock_.now()) return closeLocked();
  return std::nullopt;
}

std::optional<Uuid> HostState::closeLocked() {
  std::optional<Uuid> ended = std::exchange(activeSessionID_, std::nullopt);
  // The state drops its reference before setting the flag; endFlag holders still see true.
  if (activeSessionEnded_) std::exchange(activeSessionEnded_, nullptr)->store(true);
  activeSessionExpiresAt_.reset();
  activeSessionRemoteAddress_.reset();
  transportState_ = HostTransportState::idle;
  return ended;
}

}  // namespace qmz
