/*
 * Paces pairing attempts per peer address. Under the mutex, begin drops a stale record, makes room
 * if the map is full, then refuses when a turn is already out or the delay has not passed;
 * otherwise it marks the record as deciding and hands out a Turn. The caller marks the Turn failed
 * or succeeded, and its destructor reports that outcome to finish, which grows, clears or erases
 * the record.
 */
#include "pairing/PairingAttemptPace.hpp"

#include <algorithm>

namespace qmz {

PairingAttemptPace::PairingAttemptPace(const Clock& clock) : clock_(clock) {}

PairingAttemptPace::Turn PairingAttemptPace::begin(const std::string& address) {
  std::lock_guard lock(mutex_);
  const Date now = clock_.now();
  auto found = records_.find(address);
  // A record is forgotten only when no turn is out and its last failure is more than 24 hours old.
  if (found != records_.end() && !found->second.deciding &&
      now - found->second.lastFailure > forgetAfter) {
    records_.erase(found);
    found = records_.end();
  }
  if (found == records_.end()) {
    // Eviction skips records that are deciding, so the map can exceed maxAddresses when every
    // record has a turn out.
    if (records_.size() >= maxAddresses) forgetOldestLocked();
    found = records_.emplace(address, Record{}).first;
  }
  Record& record = found->second;
  // A second concurrent attempt is told to retry after firstDelay.
  if (record.deciding) throw PairingTooSoon(firstDelay);
  if (record.failures > 0) {
    // Clamped so that a wall clock set back cannot stall an address for
    // longer than its current delay.
    auto wait = std::clamp<Date::duration>(record.lastFailure + record.delay - now, Date::duration{0},
                                           record.delay);
    // For example, with a 4 s delay and a last failure 2.3 s ago, the wait is 1.7 s, which rounds
    // up to 2 s.
    if (wait > Date::duration{0}) {
      auto seconds = std::chrono::ceil<std::chrono::seconds>(wait);
      throw PairingTooSoon(std::max(seconds, std::chrono::seconds{1}));
    }
  }
  // Set while the lock is held, so a racing begin for the same address sees it and is refused.
  record.deciding = true;
  return Turn(this, address);
}

std::int64_t PairingAttemptPace::failuresOf(const std::string& address) {
  std::lock_guard lock(mutex_);
  auto found = records_.find(address);
  return found == records_.end() ? 0 : found->second.failures;
}

void PairingAttemptPace::finish(const std::string& address, Turn::Outcome outcome) {
  std::lock_guard lock(mutex_);
  auto found = records_.find(address);
  // An absent record leaves nothing to update.
  if (found == records_.end()) return;
  Record& record = found->second;
  record.deciding = false;
  switch (outcome) {
    case Turn::Outcome::undecided:
      // Not decided (the request failed for another reason): forget a record
      // made just for it.
      if (record.failures == 0) records_.erase(found);
      return;
    case Turn::Outcome::succeeded:
      records_.erase(found);
      return;
    case Turn::Outcome::failed:
      // Delays run 1, 2, 4 s and onward; the 10th failure gives 512 s, and the 11th would give
      // 1024 s, capped at 600.
      ++record.failures;
      // Timed from when the outcome is reported, not from when the turn began.
      record.lastFailure = clock_.now();
      // firstDelay · 2^(failures-1), capped; the shift is bounded first.
      record.delay = record.failures > 16
                         ? maxDelay
                         : std::min<std::chrono::seconds>(firstDelay * (std::int64_t{1} << (record.failures - 1)),
                                                          maxDelay);
      return;
  }
}

void PairingAttemptPace::forgetOldestLocked() {
  auto oldest = records_.end();
  for (auto it = records_.begin(); it != records_.end(); ++it) {
    if (it->second.deciding) continue;
    // Records with no failures keep the default lastFailure, so they count as the oldest.
    if (oldest == records_.end() || it->second.lastFailure < oldest->second.lastFailure) oldest = it;
  }
  if (oldest != records_.end()) records_.erase(oldest);
}

PairingAttemptPace::Turn::~Turn() {
  // A moved-from Turn has a null pace_, so each begin is reported to finish only once.
  if (pace_ != nullptr) pace_->finish(address_, outcome_);
}

}  // namespace qmz
