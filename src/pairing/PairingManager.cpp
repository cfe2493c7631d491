#include "pairing/PairingManager.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdio>

#include "base/Utf8.hpp"
#include "pairing/DeviceKey.hpp"
#include "pairing/PairingCrypto.hpp"
#include "protocol/SessionProof.hpp"

namespace qmz {

namespace {

/// Size of the random secrets: bearer tokens and challenges.
constexpr std::size_t secretSize = 32;

std::optional<DeviceKey> parseDeviceKey(const std::string& base64) {
  auto bytes = decodeBase64Strict(base64);
  if (!bytes) return std::nullopt;
  return DeviceKey::fromX963(*bytes);
}

}  // namespace

const char* PairingError::what() const noexcept {
  switch (code_) {
    case Code::invalidCode: return "invalidCode";
    case Code::invalidPublicKey: return "invalidPublicKey";
    case Code::invalidToken: return "invalidToken";
    case Code::invalidSessionProof: return "invalidSessionProof";
  }
  return "PairingError";
}

PairingManager::PairingManager(std::filesystem::path storeURL, const Clock& clock)
    : clock_(clock),
      store_(std::move(storeURL), clock),
      pace_(clock),
      devices_(store_.load()) {}

std::string PairingManager::oneTimeCode() {
  std::lock_guard lock(mutex_);
  return oneTimeCodeLocked();
}

std::pair<std::string, Date> PairingManager::oneTimeCodeStatus() {
  std::lock_guard lock(mutex_);
  std::string code = oneTimeCodeLocked();
  return {std::move(code), currentCodeIssuedAt_ + codeLifetime};
}

PairCompleteResponse PairingManager::completePair(const PairCompleteRequest& request,
                                                  const std::string& peerAddress) {
  // Refuses at once (PairingTooSoon) while this address must wait.
  PairingAttemptPace::Turn turn = pace_.begin(peerAddress);
  std::string token;
  std::string tokenHash;
  std::optional<PairedDevice> replaced;  // the record a re-pairing replaces
  StoreSnapshot snapshot;
  {
    std::lock_guard lock(mutex_);
    // Only a code someone was shown counts: pairing never issues one, so
    // while nobody shows the code there is nothing to guess.
    const std::string* code = liveCodeLocked();
    if (code == nullptr) {
      turn.failed();
      throw PairingError(PairingError::Code::invalidCode);
    }
    if (!constantTimeEquals(request.oneTimeCode, *code)) {
      // A retired code stays retired until it is shown again.
      if (++invalidAttemptsForCurrentCode_ >= maxCodeMisses) retireCodeLocked();
      turn.failed();
      throw PairingError(PairingError::Code::invalidCode);
    }
    auto key = parseDeviceKey(request.publicKey);
    if (!key) {
      // The code stays valid and its miss counter untouched.
      turn.failed();
      throw PairingError(PairingError::Code::invalidPublicKey);
    }
    // From here the code is used up, whatever happens next.
    retireCodeLocked();
    turn.succeeded();
    token = encodeBase64(secureRandomBytes(secretSize));

    PairedDevice device;
    device.deviceID = request.deviceID;
    device.publicKey = encodeBase64(key->x963());
    tokenHash = sha256Hex(token);
    device.tokenHash = tokenHash;
    device.pairedAt = clock_.now();
    device.deviceName = request.deviceName;
    device.modelIdentifier = request.modelIdentifier;
    device.macAddress = sanitizedMACAddress(request.macAddress);
    // Re-pairing replaces the old record: its key and token stop working.
    if (auto earlier = devices_.find(request.deviceID); earlier != devices_.end()) replaced = earlier->second;
    devices_.insert_or_assign(request.deviceID, std::move(device));
    snapshot = changedLocked();
  }
  try {
    persist(snapshot);
  } catch (const std::exception&) {
    undoUnsavedPairing(request.deviceID, tokenHash, std::move(replaced), snapshot.revision);
    throw;
  }
  return PairCompleteResponse{std::move(token), clock_.now()};
}

void PairingManager::undoUnsavedPairing(const std::string& deviceID, const std::string& tokenHash,
                                        std::optional<PairedDevice> replaced, std::uint64_t unsavedRevision) {
  // Nobody holds the new token, so the record must not outlive the failed
  // save: kept, the next successful save would write it, and a re-paired
  // device would lose its working pairing for one that cannot be used.
  StoreSnapshot snapshot;
  {
    std::lock_guard lock(mutex_);
    auto found = devices_.find(deviceID);
    // Removed or paired again meanwhile: that later change stands.
    if (found == devices_.end() || found->second.tokenHash != tokenHash) return;
    if (replaced) {
      found->second = std::move(*replaced);
    } else {
      devices_.erase(found);
    }
    // Snapshots taken after ours hold the record, and one of them may reach
    // the file; only a newer save takes it out again. Without them the file
    // never held it.
    if (revision_ == unsavedRevision) return;
    snapshot = changedLocked();
  }
  try {
    persist(snapshot);
  } catch (const std::exception&) {
    // The next change writes the file again, from the state restored here.
  }
}

bool PairingManager::validate(const std::string& deviceID, const std::string& token) {
  const std::string tokenHash = sha256Hex(token);
  std::lock_guard lock(mutex_);
  return authenticatedLocked(deviceID, tokenHash) != nullptr;
}

SessionChallengeResponse PairingManager::issueSessionChallenge(const std::string& deviceID,
                                                               const std::string& token) {
  const std::string tokenHash = sha256Hex(token);
  std::lock_guard lock(mutex_);
  if (authenticatedLocked(deviceID, tokenHash) == nullptr) {
    throw PairingError(PairingError::Code::invalidToken);
  }
  pruneExpiredChallengesLocked();
  // One live challenge per device: asking again invalidates the earlier one.
  std::erase_if(pendingSessionChallenges_,
                [&](const auto& entry) { return entry.second.deviceID == deviceID; });

  const Uuid challengeID = Uuid::random();
  std::string challenge = encodeBase64(secureRandomBytes(secretSize));
  const Date expiresAt = clock_.now() + challengeLifetime;
  pendingSessionChallenges_.insert_or_assign(
      challengeID, PendingSessionChallenge{deviceID, tokenHash, challenge, expiresAt});
  evictOldestChallengeIfNeededLocked();
  return SessionChallengeResponse{challengeID, std::move(challenge), expiresAt};
}

void PairingManager::validateSessionOpen(const std::string& deviceID, const std::string& token,
                                         const Uuid& challengeID, const std::string& signature) {
  const std::string tokenHash = sha256Hex(token);
  PendingSessionChallenge pending;
  std::string storedKey;
  {
    std::lock_guard lock(mutex_);
    pruneExpiredChallengesLocked();
    const PairedDevice* device = authenticatedLocked(deviceID, tokenHash);
    if (device == nullptr) throw PairingError(PairingError::Code::invalidToken);

    // Used up from here on, whatever the outcome.
    auto node = pendingSessionChallenges_.extract(challengeID);
    if (node.empty()) throw PairingError(PairingError::Code::invalidSessionProof);
    pending = std::move(node.mapped());
    if (pending.deviceID != deviceID || !constantTimeEquals(pending.tokenHash, tokenHash) ||
        !(pending.expiresAt > clock_.now())) {
      throw PairingError(PairingError::Code::invalidSessionProof);
    }
    storedKey = device->publicKey;
  }

  const auto key = parseDeviceKey(storedKey);
  if (!key) throw PairingError(PairingError::Code::invalidPublicKey);
  const std::string message =
      SessionProof::message(deviceID, token, challengeID, pending.challenge);
  const auto signatureBytes = decodeBase64Strict(signature);
  if (!signatureBytes || !key->verify(message, *signatureBytes)) {
    throw PairingError(PairingError::Code::invalidSessionProof);
  }
  if (afterProofCheck_) afterProofCheck_();
  // The check ran outside the lock: a device removed (or paired again)
  // meanwhile must not get a session on its old proof.
  if (!touchLastConnected(deviceID, tokenHash)) throw PairingError(PairingError::Code::invalidToken);
}

void PairingManager::validateSessionOpen(const std::string& deviceID, const std::string& token) {
  const std::string tokenHash = sha256Hex(token);
  std::lock_guard lock(mutex_);
  if (authenticatedLocked(deviceID, tokenHash) == nullptr) {
    throw PairingError(PairingError::Code::invalidToken);
  }
  throw PairingError(PairingError::Code::invalidSessionProof);
}

std::vector<PairedDevice> PairingManager::listPairedDevices() {
  std::vector<PairedDevice> devices;
  {
    std::lock_guard lock(mutex_);
    devices.reserve(devices_.size());
    for (const auto& [id, device] : devices_) devices.push_back(device);
  }
  std::stable_sort(devices.begin(), devices.end(),
                   [](const PairedDevice& a, const PairedDevice& b) { return a.pairedAt > b.pairedAt; });
  return devices;
}

bool PairingManager::removePairedDevice(const std::string& deviceID) {
  StoreSnapshot snapshot;
  {
    std::lock_guard lock(mutex_);
    if (devices_.erase(deviceID) == 0) return false;
    std::erase_if(pendingSessionChallenges_,
                  [&](const auto& entry) { return entry.second.deviceID == deviceID; });
    snapshot = changedLocked();
  }
  persist(snapshot);
  return true;
}

std::optional<std::string> PairingManager::sanitizedMACAddress(
    const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(trimWhitespace(*value));
  text.toLower(icu::Locale::getRoot());
  std::string cleaned;
  text.toUTF8String(cleaned);
  if (cleaned.empty() || cleaned == "00:00:00:00:00:00" || cleaned == "02:00:00:00:00:00") {
    return std::nullopt;
  }
  return cleaned;
}

std::string PairingManager::oneTimeCodeLocked() {
  const Date now = clock_.now();
  if (!currentCode_.empty() && now - currentCodeIssuedAt_ <= codeLifetime) return currentCode_;
  char text[8];
  std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(secureRandomBelow(1'000'000)));
  currentCode_ = text;
  currentCodeIssuedAt_ = now;
  invalidAttemptsForCurrentCode_ = 0;
  return currentCode_;
}

const std::string* PairingManager::liveCodeLocked() const {
  if (currentCode_.empty() || clock_.now() - currentCodeIssuedAt_ > codeLifetime) return nullptr;
  return &currentCode_;
}

void PairingManager::retireCodeLocked() {
  currentCode_.clear();
  currentCodeIssuedAt_ = Date{};
  invalidAttemptsForCurrentCode_ = 0;
}

const PairedDevice* PairingManager::authenticatedLocked(const std::string& deviceID,
                                                        const std::string& tokenHash) const {
  auto found = devices_.find(deviceID);
  if (found == devices_.end() || !constantTimeEquals(found->second.tokenHash, tokenHash)) {
    return nullptr;
  }
  return &found->second;
}

void PairingManager::pruneExpiredChallengesLocked() {
  const Date now = clock_.now();
  std::erase_if(pendingSessionChallenges_,
                [&](const auto& entry) { return entry.second.expiresAt <= now; });
}

void PairingManager::evictOldestChallengeIfNeededLocked() {
  if (pendingSessionChallenges_.size() <= maxPendingChallenges) return;
  auto oldest = pendingSessionChallenges_.begin();
  for (auto it = pendingSessionChallenges_.begin(); it != pendingSessionChallenges_.end(); ++it) {
    if (it->second.expiresAt < oldest->second.expiresAt) oldest = it;  // ties keep the first
  }
  pendingSessionChallenges_.erase(oldest);
}

PairingManager::StoreSnapshot PairingManager::changedLocked() {
  return StoreSnapshot{devices_, ++revision_};
}

void PairingManager::persist(const StoreSnapshot& snapshot) {
  store_.save(snapshot.devices, snapshot.revision);
}

bool PairingManager::touchLastConnected(const std::string& deviceID, const std::string& tokenHash) {
  StoreSnapshot snapshot;
  {
    std::lock_guard lock(mutex_);
    auto found = devices_.find(deviceID);
    // A device removed or paired again since its proof was checked keeps
    // its record as it is.
    if (found == devices_.end() || found->second.tokenHash != tokenHash) return false;
    found->second.lastConnectedAt = clock_.now();
    snapshot = changedLocked();
  }
  try {
    persist(snapshot);
  } catch (const std::exception&) {
    // The open succeeded; a missed last-connection time is not worth failing it.
  }
  return true;
}

}  // namespace qmz
