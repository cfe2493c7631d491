#pragma once

// The single owner of everything the host knows about paired devices: their
// records, the one-time pairing code with its miss counter, and the pending
// session challenges.
//
// Pairing: the host shows a six-digit code (valid 300 s, retired after 8
// misses or one successful key check); a device sends it with its P-256
// public key and gets a bearer token, of which only the SHA-256 is kept.
// A code exists only once something showed it to a person (oneTimeCode()):
// while nobody shows one, every pairing attempt fails and none is issued.
// Failed pairing attempts are paced per peer address (PairingAttemptPace)
// so the code cannot be guessed by trying them all, and one address's
// guesses do not slow down anyone else's pairing.
//
// Sessions: a device asks for a challenge (valid 30 s, one per device, at
// most 64 pending) with its identifier and token, signs the session-proof
// message over it with its key and presents the signature; a challenge is
// used up by the first signed open that names it with a valid token.
//
// Thread-safe. The state is guarded by one mutex, which is never held while
// the paired-device file is written or a signature is verified.

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Clock.hpp"
#include "pairing/PairedDevice.hpp"
#include "pairing/PairedDeviceStore.hpp"
#include "pairing/PairingAttemptPace.hpp"
#include "protocol/SessionRecords.hpp"
#include "protocol/Uuid.hpp"

namespace qmz {

/// Why a pairing or session request was refused. The routes answer
/// invalidCode at pairing, and every case at the session routes, with 401.
class PairingError : public std::exception {
 public:
  enum class Code { invalidCode, invalidPublicKey, invalidToken, invalidSessionProof };

  explicit PairingError(Code code) : code_(code) {}

  Code code() const { return code_; }
  /// The case's name, e.g. "invalidCode".
  const char* what() const noexcept override;

  /// Same case (std::exception has no comparison, so it cannot be defaulted).
  friend bool operator==(const PairingError& a, const PairingError& b) { return a.code_ == b.code_; }

 private:
  Code code_;
};

class PairingManager {
 public:
  static constexpr std::chrono::seconds codeLifetime{300};
  static constexpr std::int64_t maxCodeMisses = 8;
  static constexpr std::chrono::seconds challengeLifetime{30};
  static constexpr std::size_t maxPendingChallenges = 64;

  /// Loads the paired devices from `storeURL` (see PairedDeviceStore).
  /// `clock` serves code and challenge lifetimes, the pace of failed
  /// attempts and the records' dates.
  explicit PairingManager(std::filesystem::path storeURL = PairedDeviceStore::defaultLocation(),
                          const Clock& clock = SystemClock::shared());

  PairingManager(const PairingManager&) = delete;
  PairingManager& operator=(const PairingManager&) = delete;

  /// The current six-digit code; a new one when there is none or the current
  /// one is older than 300 s. Reading does not extend its life. Call it only
  /// to show the code to a person (the pairing QR image and link): reading
  /// is what makes a code exist, and so what lets a device pair.
  std::string oneTimeCode();

  /// oneTimeCode() with the moment it stops being accepted.
  std::pair<std::string, Date> oneTimeCodeStatus();

  /// Pairs the device and returns its bearer token (only its hash is kept).
  /// A device paired before under the same identifier is replaced. Throws
  /// PairingTooSoon (nothing decided) while `peerAddress` must wait after
  /// its failed attempts; PairingError invalidCode when no shown code is
  /// alive or the code differs (no code is issued here), invalidPublicKey;
  /// and PairedDeviceStoreError when the file cannot be written: then no
  /// token is returned and the devices are as they were before (a new device
  /// stays unknown, a re-paired one keeps its earlier record and token); the
  /// code is used up all the same.
  PairCompleteResponse completePair(const PairCompleteRequest& request,
                                    const std::string& peerAddress = {});

  /// Failed attempts in a row that `peerAddress` is paced for.
  std::int64_t failedAttemptsOf(const std::string& peerAddress) { return pace_.failuresOf(peerAddress); }

  /// True when the device is known and `token` is its bearer token.
  bool validate(const std::string& deviceID, const std::string& token);

  /// A new challenge for the device, replacing its earlier one. Throws
  /// PairingError invalidToken for an unknown device or a wrong token.
  SessionChallengeResponse issueSessionChallenge(const std::string& deviceID,
                                                 const std::string& token);

  /// Checks a signed session open; returns normally when the caller may open
  /// the session, and records the time as the device's last connection.
  /// Throws PairingError: invalidToken (challenge left untouched, or the
  /// device removed or paired again while its signature was checked), or
  /// invalidSessionProof / invalidPublicKey (challenge used up).
  void validateSessionOpen(const std::string& deviceID, const std::string& token,
                           const Uuid& challengeID, const std::string& signature);

  /// A session open without proof is never accepted: throws invalidToken
  /// when the token check fails, invalidSessionProof otherwise.
  [[noreturn]] void validateSessionOpen(const std::string& deviceID, const std::string& token);

  /// All records, newest pairing first (ties keep identifier order).
  std::vector<PairedDevice> listPairedDevices();

  /// Removes the device and its pending challenge. False when it was not
  /// paired (nothing is written). When the file cannot be written the
  /// removal stands in memory and PairedDeviceStoreError is thrown: that
  /// exception is how the caller learns the file still lists the device.
  bool removePairedDevice(const std::string& deviceID);

  /// Runs in validateSessionOpen between the signature check and the
  /// device's final look-up, where a removal or re-pairing can slip in.
  /// Lets tests place one there; call before any session open.
  void setAfterProofCheckForTesting(std::function<void()> hook) { afterProofCheck_ = std::move(hook); }

  /// A reported MAC address as stored: trimmed, lower case, and absent when
  /// empty or one of the placeholder addresses.
  static std::optional<std::string> sanitizedMACAddress(const std::optional<std::string>& value);

 private:
  struct PendingSessionChallenge {
    std::string deviceID;
    std::string tokenHash;  // hash of the token presented when it was requested
    std::string challenge;  // base64 of 32 random bytes: the text that is signed
    Date expiresAt;
  };

  /// Everything needed to write the file after the lock is released.
  struct StoreSnapshot {
    PairedDeviceStore::Devices devices;
    std::uint64_t revision;
  };

  std::string oneTimeCodeLocked();
  /// The shown code while it lives; null when there is none. Issues nothing.
  const std::string* liveCodeLocked() const;
  void retireCodeLocked();
  /// The record of a device whose token matches, else null.
  const PairedDevice* authenticatedLocked(const std::string& deviceID,
                                          const std::string& tokenHash) const;
  void pruneExpiredChallengesLocked();
  void evictOldestChallengeIfNeededLocked();
  StoreSnapshot changedLocked();
  void persist(const StoreSnapshot& snapshot);
  /// Records now as the device's last connection; false (nothing recorded)
  /// when it was removed or paired again since `tokenHash` was checked. A
  /// failed write is ignored.
  bool touchLastConnected(const std::string& deviceID, const std::string& tokenHash);
  /// After completePair's save failed: puts back what the pairing replaced
  /// (`replaced`, or no record), unless the device changed again meanwhile.
  void undoUnsavedPairing(const std::string& deviceID, const std::string& tokenHash,
                          std::optional<PairedDevice> replaced, std::uint64_t unsavedRevision);

  std::function<void()> afterProofCheck_;  // test hook, see setAfterProofCheckForTesting
  const Clock& clock_;                 // code, challenge and record times
  PairedDeviceStore store_;            // the paired-device file
  PairingAttemptPace pace_;            // spaces out failed pairing attempts per address
  std::mutex mutex_;                   // guards every field below
  std::map<std::string, PairedDevice> devices_;  // paired devices by identifier
  Date currentCodeIssuedAt_{};         // when currentCode_ was issued
  std::string currentCode_;            // the one-time code; empty when none
  std::int64_t invalidAttemptsForCurrentCode_ = 0;  // misses against currentCode_
  std::map<Uuid, PendingSessionChallenge> pendingSessionChallenges_;  // by challenge id
  std::uint64_t revision_ = 0;         // counts changes of devices_, orders file writes
};

}  // namespace qmz
