#include "runtime/HostState.hpp"

#include <chrono>
#include <cmath>

namespace qmz {

namespace {

/// Seconds as a clock duration. Lifetimes beyond a century (or not a number)
/// are cut back so the expiry cannot overflow the clock's range.
Date::duration lifetime(double seconds) {
  constexpr double limit = 100.0 * 365 * 24 * 3600;
  if (std::isnan(seconds)) seconds = 0;
  if (seconds > limit) seconds = limit;
  if (seconds < -limit) seconds = -limit;
  return std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

HostState::HostState(const Clock& clock) : clock_(clock) {}

HostSession HostState::openSession(double ttlSeconds, std::optional<std::string> remoteAddress) {
  const Uuid id = Uuid::random();
  const Date expiresAt = clock_.now() + lifetime(ttlSeconds);
  std::lock_guard lock(mutex_);
  activeSessionID_ = id;
  activeSessionExpiresAt_ = expiresAt;
  activeSessionRemoteAddress_ = std::move(remoteAddress);
  transportState_ = HostTransportState::idle;
  return HostSession{id, expiresAt};
}

void HostState::closeSession() {
  std::lock_guard lock(mutex_);
  closeLocked();
}

std::optional<Uuid> HostState::currentSessionID() {
  std::lock_guard lock(mutex_);
  closeIfExpiredLocked();
  return activeSessionID_;
}

bool HostState::validate(const std::optional<Uuid>& sessionID,
                         const std::optional<std::string>& remoteAddress) {
  if (!sessionID) return false;
  std::lock_guard lock(mutex_);
  if (!activeSessionID_ || !activeSessionExpiresAt_) return false;
  // Expiry comes before the identifier check so that any request after the
  // expiry ends the session, even one that presents a stale identifier.
  if (*activeSessionExpiresAt_ <= clock_.now()) {
    closeLocked();
    return false;
  }
  if (*sessionID != *activeSessionID_) return false;
  if (!activeSessionRemoteAddress_) return true;
  if (!remoteAddress) return false;
  return *remoteAddress == *activeSessionRemoteAddress_;
}

void HostState::setTransportState(HostTransportState state) {
  std::lock_guard lock(mutex_);
  transportState_ = state;
}

HostStatusSnapshot HostState::statusSnapshot() {
  std::lock_guard lock(mutex_);
  closeIfExpiredLocked();
  if (!activeSessionID_) return HostStatusSnapshot{false, HostTransportState::idle};
  return HostStatusSnapshot{true, transportState_};
}

void HostState::closeIfExpiredLocked() {
  if (activeSessionExpiresAt_ && *activeSessionExpiresAt_ <= clock_.now()) closeLocked();
}

void HostState::closeLocked() {
  activeSessionID_.reset();
  activeSessionExpiresAt_.reset();
  activeSessionRemoteAddress_.reset();
  transportState_ = HostTransportState::idle;
}

}  // namespace qmz
