#pragma once

// Spaces out failed pairing attempts per peer address so the six-digit code
// cannot be guessed quickly, while one address's flood leaves every other
// address's attempts alone.
//
// After an address's n-th failed attempt in a row its next attempt is
// decided no sooner than firstDelay · 2^(n-1) later, at most maxDelay; an
// attempt that comes sooner is refused at once (PairingTooSoon) without
// being decided, so it neither counts nor occupies a thread while it waits.
// One attempt per address is decided at a time. A success forgets the
// address; so does a day without failures. At most maxAddresses are
// remembered: beyond that the one whose last failure is oldest goes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/Clock.hpp"

namespace qmz {

/// An attempt that came before its address may try again.
class PairingTooSoon : public std::runtime_error {
 public:
  explicit PairingTooSoon(std::chrono::seconds retryAfter)
      : std::runtime_error("pairing attempt too soon"), retryAfter_(retryAfter) {}

  /// Whole seconds until the address may try again (at least 1).
  std::chrono::seconds retryAfter() const { return retryAfter_; }

 private:
  std::chrono::seconds retryAfter_;
};

class PairingAttemptPace {
 public:
  static constexpr std::chrono::seconds firstDelay{1};
  static constexpr std::chrono::seconds maxDelay{600};
  static constexpr std::chrono::hours forgetAfter{24};
  static constexpr std::size_t maxAddresses = 4096;

  explicit PairingAttemptPace(const Clock& clock);

  PairingAttemptPace(const PairingAttemptPace&) = delete;
  PairingAttemptPace& operator=(const PairingAttemptPace&) = delete;

  /// The right to decide one attempt of an address. Until it is destroyed
  /// no other attempt of that address passes; call failed() when the attempt
  /// was refused, succeeded() when it paired.
  class Turn {
   public:
    ~Turn();
    Turn(Turn&& other) noexcept
        : pace_(std::exchange(other.pace_, nullptr)), address_(std::move(other.address_)), outcome_(other.outcome_) {}
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    Turn& operator=(Turn&&) = delete;

    void failed() { outcome_ = Outcome::failed; }
    void succeeded() { outcome_ = Outcome::succeeded; }

   private:
    friend class PairingAttemptPace;
    enum class Outcome { undecided, failed, succeeded };
    Turn(PairingAttemptPace* pace, std::string address) : pace_(pace), address_(std::move(address)) {}

    PairingAttemptPace* pace_;  // the pace to report to; null once moved from
    std::string address_;       // whose attempt this is
    Outcome outcome_ = Outcome::undecided;
  };

  /// The turn of an attempt from `address`, or PairingTooSoon when the
  /// address must wait (or has an attempt being decided).
  Turn begin(const std::string& address);

  /// Failed attempts in a row of `address` that are still remembered.
  std::int64_t failuresOf(const std::string& address);

 private:
  struct Record {
    std::int64_t failures = 0;  // failed attempts in a row
    Date lastFailure{};         // when the last one was decided
    std::chrono::seconds delay{0};  // how long after lastFailure the next may come
    bool deciding = false;      // a turn of this address is out
  };

  void finish(const std::string& address, Turn::Outcome outcome);
  void forgetOldestLocked();

  const Clock& clock_;                     // when failures happened
  std::mutex mutex_;                       // guards records_
  std::map<std::string, Record> records_;  // by peer address
};

}  // namespace qmz
