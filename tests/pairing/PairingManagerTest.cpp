#include "pairing/PairingManager.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "pairing/PairingCrypto.hpp"
#include "support/TempFolder.hpp"
#include "pairing/TestDevice.hpp"
#include "protocol/SessionProof.hpp"

namespace qmz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::readFile;
using testing::TempFolder;
using testing::TestDevice;
using Code = PairingError::Code;
using Bytes = std::vector<std::uint8_t>;

#define EXPECT_PAIRING_ERROR(statement, expected)                       \
  do {                                                                  \
    try {                                                               \
      statement;                                                        \
      ADD_FAILURE() << "no error, expected " << PairingError(expected).what(); \
    } catch (const PairingError& e) {                                   \
      EXPECT_EQ(e.code(), expected) << "got " << e.what();              \
    }                                                                   \
  } while (false)

PairCompleteRequest pairRequest(std::string code, std::string deviceID, std::string publicKey) {
  return PairCompleteRequest{std::move(code), std::move(deviceID), std::move(publicKey),
                             std::nullopt, std::nullopt, std::nullopt};
}

std::string wrongCode(const std::string& code) { return code == "000000" ? "000001" : "000000"; }

class PairingManagerTest : public ::testing::Test {
 protected:
  TempFolder temp;
  fs::path storeFile = temp.path() / "QuillmereHost" / "paired-devices.json";
  ManualClock clock;
  PairingManager manager{storeFile, clock};
  TestDevice phone;

  /// One attempt from an address not used before, so that the pace of
  /// failed attempts (per address) stays out of the way.
  PairCompleteResponse tryPair(const PairCompleteRequest& request) {
    return manager.completePair(request, "10.0.0." + std::to_string(++addresses_));
  }

  /// Pairs `device` under `id` with the current code and returns its token.
  std::string pair(const TestDevice& device, const std::string& id) {
    return tryPair(pairRequest(manager.oneTimeCode(), id, device.publicKey())).token;
  }

  /// Asks for a challenge and signs the proof for it.
  std::pair<Uuid, std::string> signedChallenge(const TestDevice& device, const std::string& id,
                                               const std::string& token) {
    SessionChallengeResponse challenge = manager.issueSessionChallenge(id, token);
    return {challenge.challengeID,
            device.signBase64(SessionProof::message(id, token, challenge.challengeID,
                                                    challenge.challenge))};
  }

 private:
  int addresses_ = 0;  // addresses handed out by tryPair
};

// ---- one-time code ---------------------------------------------------------

TEST_F(PairingManagerTest, CodeLivesExactly300Seconds) {
  const std::string code = manager.oneTimeCode();
  ASSERT_EQ(code.size(), 6u);
  EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(manager.oneTimeCodeStatus(), std::make_pair(code, clock.now() + 300s));

  clock.advance(300s);
  EXPECT_EQ(manager.oneTimeCode(), code);  // reading does not extend its life
  clock.advance(1ns);
  const auto [fresh, expiresAt] = manager.oneTimeCodeStatus();
  EXPECT_EQ(expiresAt, clock.now() + 300s);
  // A new draw (equal to the old one only by a one-in-a-million chance).
  if (fresh != code) {
    EXPECT_PAIRING_ERROR(tryPair(pairRequest(code, "phone", phone.publicKey())),
                         Code::invalidCode);
  }
}

TEST_F(PairingManagerTest, SevenMissesKeepTheCodeTheEighthRetiresIt) {
  const std::string code = manager.oneTimeCode();
  for (int i = 0; i < 7; ++i) {
    EXPECT_PAIRING_ERROR(
        tryPair(pairRequest(wrongCode(code), "phone", phone.publicKey())),
        Code::invalidCode);
  }
  EXPECT_EQ(manager.oneTimeCode(), code);
  EXPECT_NO_THROW(tryPair(pairRequest(code, "phone", phone.publicKey())));

  const std::string second = manager.oneTimeCode();
  for (int i = 0; i < 8; ++i) {
    EXPECT_PAIRING_ERROR(
        tryPair(pairRequest(wrongCode(second), "tablet", phone.publicKey())),
        Code::invalidCode);
  }
  const std::string third = manager.oneTimeCode();
  if (third != second) {
    EXPECT_PAIRING_ERROR(tryPair(pairRequest(second, "tablet", phone.publicKey())),
                         Code::invalidCode);
  }
  EXPECT_NO_THROW(tryPair(pairRequest(third, "tablet", phone.publicKey())));
}

// Pairing never issues a code: until one is shown (and after it expires)
// every attempt fails, and the misses meanwhile count against no code.
TEST_F(PairingManagerTest, NoCodeIsValidUntilOneIsShown) {
  // Seven: had they counted against a code, the one miss below would retire it.
  for (int i = 0; i < 7; ++i) {
    EXPECT_PAIRING_ERROR(tryPair(pairRequest(std::to_string(100000 + i), "phone", phone.publicKey())),
                         Code::invalidCode);
  }
  clock.advance(10s);
  // Shown now, not issued by the attempts above: it lives 300 s from here,
  // and its counter is untouched by them.
  const auto [code, expiresAt] = manager.oneTimeCodeStatus();
  EXPECT_EQ(expiresAt, clock.now() + 300s);
  EXPECT_PAIRING_ERROR(tryPair(pairRequest(wrongCode(code), "phone", phone.publicKey())),
                       Code::invalidCode);
  EXPECT_NO_THROW(tryPair(pairRequest(code, "phone", phone.publicKey())));

  // Expired: the old code fails and nothing new is made for it.
  const std::string next = manager.oneTimeCode();
  clock.advance(301s);
  EXPECT_PAIRING_ERROR(tryPair(pairRequest(next, "tablet", phone.publicKey())), Code::invalidCode);
  clock.advance(20s);
  EXPECT_EQ(manager.oneTimeCodeStatus().second, clock.now() + 300s);
}

// A code retired by misses stays retired until it is shown again.
TEST_F(PairingManagerTest, ARetiredCodeIsReplacedOnlyWhenShown) {
  const std::string code = manager.oneTimeCode();
  for (int i = 0; i < 8; ++i) {
    EXPECT_PAIRING_ERROR(tryPair(pairRequest(wrongCode(code), "phone", phone.publicKey())),
                         Code::invalidCode);
  }
  // Whatever is guessed now fails: there is no code at all.
  EXPECT_PAIRING_ERROR(tryPair(pairRequest(code, "phone", phone.publicKey())), Code::invalidCode);
  clock.advance(5s);
  EXPECT_EQ(manager.oneTimeCodeStatus().second, clock.now() + 300s);
}

TEST_F(PairingManagerTest, BadKeyLeavesTheCodeAndItsCounterAlone) {
  const std::string code = manager.oneTimeCode();
  for (int i = 0; i < 7; ++i) {
    EXPECT_PAIRING_ERROR(tryPair(pairRequest("x", "phone", phone.publicKey())),
                         Code::invalidCode);
  }
  auto offCurve = phone.point();
  offCurve[64] ^= 1;
  const std::string badKeys[] = {
      "not base64!",
      encodeBase64(phone.compressedPoint()),
      encodeBase64(offCurve),
      phone.publicKey() + "\n",
      "",
  };
  for (const std::string& key : badKeys) {
    EXPECT_PAIRING_ERROR(tryPair(pairRequest(code, "phone", key)),
                         Code::invalidPublicKey);
  }
  EXPECT_EQ(manager.oneTimeCode(), code);
  EXPECT_NO_THROW(tryPair(pairRequest(code, "phone", phone.publicKey())));
  // Pairing used the code up.
  const std::string next = manager.oneTimeCode();
  if (next != code) {
    EXPECT_PAIRING_ERROR(tryPair(pairRequest(code, "x", phone.publicKey())),
                         Code::invalidCode);
  }
}

// ---- pairing ----------------------------------------------------------------

TEST_F(PairingManagerTest, PairingStoresTheKeyAndOnlyTheTokenHash) {
  PairCompleteRequest request{manager.oneTimeCode(), "phone-1", phone.publicKey(),
                              "Kim's phone", "Phone15,2", " AA:BB:CC:DD:EE:0F\n"};
  const Date before = clock.now();
  PairCompleteResponse response = tryPair(request);
  EXPECT_EQ(response.token.size(), 44u);
  EXPECT_EQ(decodeBase64Strict(response.token)->size(), 32u);
  EXPECT_EQ(response.issuedAt, before);

  auto devices = manager.listPairedDevices();
  ASSERT_EQ(devices.size(), 1u);
  const PairedDevice& device = devices[0];
  EXPECT_EQ(device.deviceID, "phone-1");
  EXPECT_EQ(device.publicKey, phone.publicKey());
  EXPECT_EQ(device.tokenHash, sha256Hex(response.token));
  EXPECT_EQ(device.pairedAt, before);
  EXPECT_EQ(device.deviceName, "Kim's phone");
  EXPECT_EQ(device.modelIdentifier, "Phone15,2");
  EXPECT_EQ(device.macAddress, "aa:bb:cc:dd:ee:0f");
  EXPECT_EQ(device.lastConnectedAt, std::nullopt);

  const std::string file = readFile(storeFile);
  EXPECT_EQ(file.find(response.token), std::string::npos);
  EXPECT_NE(file.find(sha256Hex(response.token)), std::string::npos);
  EXPECT_TRUE(manager.validate("phone-1", response.token));
  EXPECT_FALSE(manager.validate("phone-1", response.token + "x"));
  EXPECT_FALSE(manager.validate("phone-2", response.token));

  // A second manager reads the same record back.
  PairingManager reopened(storeFile, clock);
  EXPECT_TRUE(reopened.validate("phone-1", response.token));
}

TEST_F(PairingManagerTest, PairingAgainReplacesTheRecord) {
  const std::string firstToken = pair(phone, "phone");
  clock.advance(10s);
  TestDevice newKey;
  const std::string secondToken = pair(newKey, "phone");

  auto devices = manager.listPairedDevices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].publicKey, newKey.publicKey());
  EXPECT_EQ(devices[0].pairedAt, clock.now());
  EXPECT_FALSE(manager.validate("phone", firstToken));
  EXPECT_TRUE(manager.validate("phone", secondToken));
}

TEST_F(PairingManagerTest, MacAddressIsCleanedBeforeStoring) {
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {std::nullopt, std::nullopt},
      {"\t AA-BB-CC-dd-ee-ff \r\n", "aa-bb-cc-dd-ee-ff"},
      {"", std::nullopt},
      {"  \n", std::nullopt},
      {"02:00:00:00:00:00", std::nullopt},
      {" 00:00:00:00:00:00\n", std::nullopt},
      {"not a mac", "not a mac"},
      {"\u00A0\u00C9T\u00C9\u2028", "\u00E9t\u00E9"},  // Unicode spaces, upper-case accents
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(PairingManager::sanitizedMACAddress(input), expected) << input.value_or("(none)");
  }
}

TEST_F(PairingManagerTest, DevicesAreListedNewestFirst) {
  EXPECT_TRUE(manager.listPairedDevices().empty());
  pair(phone, "b");
  pair(phone, "c");  // same time as "b": identifier order is kept
  clock.advance(5s);
  pair(phone, "a");
  std::vector<std::string> order;
  for (const auto& device : manager.listPairedDevices()) order.push_back(device.deviceID);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(PairingManagerTest, RemovingADevice) {
  EXPECT_FALSE(manager.removePairedDevice("nobody"));
  EXPECT_FALSE(fs::exists(storeFile));  // nothing was written

  const std::string token = pair(phone, "phone");
  auto [challengeID, signature] = signedChallenge(phone, "phone", token);
  EXPECT_TRUE(manager.removePairedDevice("phone"));
  EXPECT_EQ(readFile(storeFile), "{}");
  EXPECT_FALSE(manager.validate("phone", token));

  // Paired again with the same token? Impossible; but its old challenge is
  // gone even for a device paired again under the same identifier.
  const std::string again = pair(phone, "phone");
  EXPECT_PAIRING_ERROR(manager.validateSessionOpen("phone", again, challengeID, signature),
                       Code::invalidSessionProof);
}

TEST_F(PairingManagerTest, FailedWriteOnRemovalIsThrownAndTheRemovalStands) {
  const std::string token = pair(phone, "phone");
  // A non-empty folder where the file should be: the final rename fails,
  // whoever runs the test.
  fs::remove(storeFile);
  fs::create_directories(storeFile / "occupied");
  EXPECT_THROW(manager.removePairedDevice("phone"), PairedDeviceStoreError);
  EXPECT_TRUE(manager.listPairedDevices().empty());
  EXPECT_FALSE(manager.validate("phone", token));
  // Nothing half-written is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(storeFile.parent_path()), fs::directory_iterator()), 1);
}

// A full disk: the device is answered with an error and no token, so nothing
// of that pairing may stay behind, in memory or in a later save.
TEST_F(PairingManagerTest, APairingWhoseSaveFailsLeavesTheDevicesAsTheyWere) {
  const std::string oldToken = pair(phone, "phone");
  const PairedDevice before = manager.listPairedDevices().at(0);
  clock.advance(10s);
  fs::remove(storeFile);
  fs::create_directories(storeFile / "occupied");

  TestDevice newKey;
  EXPECT_THROW(pair(newKey, "phone"), PairedDeviceStoreError);   // a known device paired again
  EXPECT_THROW(pair(newKey, "tablet"), PairedDeviceStoreError);  // a new device
  auto devices = manager.listPairedDevices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0], before);
  // The earlier pairing still works, all the way to a session.
  auto [challengeID, signature] = signedChallenge(phone, "phone", oldToken);
  EXPECT_NO_THROW(manager.validateSessionOpen("phone", oldToken, challengeID, signature));

  // The disk works again: the next save writes neither failed pairing.
  fs::remove_all(storeFile);
  const std::string laptopToken = pair(newKey, "laptop");
  PairingManager reopened(storeFile, clock);
  std::set<std::string> ids;
  for (const auto& device : reopened.listPairedDevices()) ids.insert(device.deviceID);
  EXPECT_EQ(ids, (std::set<std::string>{"laptop", "phone"}));
  EXPECT_TRUE(reopened.validate("phone", oldToken));
  EXPECT_TRUE(reopened.validate("laptop", laptopToken));
  EXPECT_EQ(reopened.listPairedDevices().back().publicKey, phone.publicKey());
}

// ---- pace of failed attempts --------------------------------------------------

// An address's failed attempts are spaced 1, 2, 4, … s apart up to ten
// minutes; what comes sooner is refused undecided, and other addresses are
// not slowed down.
TEST_F(PairingManagerTest, FailedAttemptsArePacedPerAddressWithADoublingDelay) {
  const std::string flooder = "192.168.1.66";
  auto miss = [&] { return manager.completePair(pairRequest("nope", "x", phone.publicKey()), flooder); };
  auto retryAfter = [&] {
    try {
      miss();
    } catch (const PairingTooSoon& tooSoon) {
      return tooSoon.retryAfter();
    } catch (const PairingError&) {
      ADD_FAILURE() << "decided although too soon";
    }
    return std::chrono::seconds{-1};
  };
  const std::chrono::seconds expected[] = {1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 512s, 600s, 600s};
  for (auto delay : expected) {
    EXPECT_PAIRING_ERROR(miss(), Code::invalidCode);
    EXPECT_EQ(retryAfter(), delay);
    clock.advance(delay - 1s);
    EXPECT_EQ(retryAfter(), 1s);
    // Meanwhile another address is decided at once.
    EXPECT_PAIRING_ERROR(tryPair(pairRequest("nope", "x", phone.publicKey())), Code::invalidCode);
    clock.advance(1s);
  }
  EXPECT_EQ(manager.failedAttemptsOf(flooder), 12);

  // A wall clock set back does not stretch the wait beyond the current delay.
  clock.advance(-1h);
  EXPECT_EQ(retryAfter(), 600s);

  // A success forgets the address.
  clock.advance(1h + 600s);
  const std::string shown = manager.oneTimeCode();
  EXPECT_NO_THROW(manager.completePair(pairRequest(shown, "phone", phone.publicKey()), flooder));
  EXPECT_EQ(manager.failedAttemptsOf(flooder), 0);
  EXPECT_PAIRING_ERROR(miss(), Code::invalidCode);
  EXPECT_EQ(retryAfter(), 1s);
}

// The honest phone with the shown code pairs at once while another address
// guesses as fast as it can, and the guesser gets few decided guesses: six
// in its first minute, about 4,300 in 30 days with a code shown all along
// (under 0.5% of a million).
TEST_F(PairingManagerTest, AFloodOfGuessesNeitherBlocksAPhoneNorGetsFar) {
  const std::string flooder = "192.168.1.66";
  std::int64_t decided = 0;
  // Wrong guesses only, against a code shown all the time (a retired or
  // expired one is shown again at once).
  auto guess = [&]() -> std::optional<std::chrono::seconds> {
    const std::string wrong = wrongCode(manager.oneTimeCode());
    try {
      manager.completePair(pairRequest(wrong, "x", phone.publicKey()), flooder);
      ADD_FAILURE() << "a wrong code paired";
    } catch (const PairingTooSoon& tooSoon) {
      return tooSoon.retryAfter();
    } catch (const PairingError&) {
      ++decided;
    }
    return std::nullopt;
  };
  const Date start = clock.now();
  while (clock.now() - start < 60s) {
    guess();
    clock.advance(100ms);
  }
  EXPECT_EQ(decided, 6);  // at 0, 1, 3, 7, 15 and 31 s

  const std::string code = manager.oneTimeCode();
  const std::string token =
      manager.completePair(pairRequest(code, "phone", phone.publicKey()), "192.168.1.50").token;
  EXPECT_TRUE(manager.validate("phone", token));

  // The rest of 30 days, guessing whenever the pace allows.
  while (clock.now() - start < std::chrono::hours(24 * 30)) {
    if (auto wait = guess()) clock.advance(*wait);
  }
  EXPECT_LE(decided, 4400);
  EXPECT_GE(decided, 4000);
}

TEST(PairingAttemptPace, OneAttemptPerAddressIsDecidedAtATime) {
  ManualClock clock;
  PairingAttemptPace pace(clock);
  {
    PairingAttemptPace::Turn first = pace.begin("a");
    EXPECT_THROW(pace.begin("a"), PairingTooSoon);
    EXPECT_NO_THROW(pace.begin("b"));
  }
  // An undecided turn (the request failed for another reason) costs nothing.
  EXPECT_NO_THROW(pace.begin("a"));
  EXPECT_EQ(pace.failuresOf("a"), 0);
  // A day without failures forgets an address.
  pace.begin("a").failed();
  clock.advance(PairingAttemptPace::forgetAfter + 1s);
  pace.begin("a").failed();
  EXPECT_EQ(pace.failuresOf("a"), 1);
}

// ---- challenges and session open ---------------------------------------------

TEST_F(PairingManagerTest, SignedOpenSucceedsOnceAndRecordsTheConnection) {
  const std::string token = pair(phone, "phone");
  clock.advance(5s);
  SessionChallengeResponse challenge = manager.issueSessionChallenge("phone", token);
  EXPECT_EQ(challenge.expiresAt, clock.now() + 30s);
  EXPECT_EQ(decodeBase64Strict(challenge.challenge)->size(), 32u);
  const std::string signature = phone.signBase64(
      SessionProof::message("phone", token, challenge.challengeID, challenge.challenge));

  clock.advance(29s);
  EXPECT_NO_THROW(manager.validateSessionOpen("phone", token, challenge.challengeID, signature));
  EXPECT_EQ(manager.listPairedDevices()[0].lastConnectedAt, clock.now());
  Json file = parseJson(readFile(storeFile));
  EXPECT_EQ(file["phone"]["lastConnectedAt"], secondsSinceReferenceDate(clock.now()));

  EXPECT_PAIRING_ERROR(
      manager.validateSessionOpen("phone", token, challenge.challengeID, signature),
      Code::invalidSessionProof);
}

TEST_F(PairingManagerTest, ChallengeExpiresAfter30Seconds) {
  const std::string token = pair(phone, "phone");
  auto [id, signature] = signedChallenge(phone, "phone", token);
  clock.advance(30s);  // an expiry equal to now is expired
  EXPECT_PAIRING_ERROR(manager.validateSessionOpen("phone", token, id, signature),
                       Code::invalidSessionProof);
}

TEST_F(PairingManagerTest, NewChallengeReplacesTheDevicesEarlierOne) {
  const std::string token = pair(phone, "phone");
  auto first = signedChallenge(phone, "phone", token);
  auto second = signedChallenge(phone, "phone", token);
  EXPECT_PAIRING_ERROR(manager.validateSessionOpen("phone", token, first.first, first.second),
                       Code::invalidSessionProof);
  EXPECT_NO_THROW(manager.validateSessionOpen("phone", token, second.first, second.second));
}

TEST_F(PairingManagerTest, WrongTokenLeavesTheChallengeButABadProofUsesItUp) {
  const std::string token = pair(phone, "phone");
  auto [id, signature] = signedChallenge(phone, "phone", token);
  EXPECT_PAIRING_ERROR(manager.validateSessionOpen("phone", "wrong", id, signature),
                       Code::invalidToken);
  EXPECT_PAIRING_ERROR(manager.validateSessionOpen("ghost", token, id, signature),
                       Code::invalidToken);
  EXPECT_NO_THROW(manager.validateSessionOpen("phone", token, id, signature));

  auto again = signedChallenge(phone, "phone", token);
  TestDevice stranger;
  EXPECT_PAIRING_ERROR(manager.validateSessionOpen("phone", token, again.first,
                                                   encodeBase64(stranger.sign("whatever"))),
                       Code::invalidSessionProof);
  EXPECT_PAIRING_ERROR(manager.validateSessionOpen("phone", token, again.first, again.second),
                       Code::invalidSessionProof);
}

// Every way a proof can be wrong, each against a fresh challenge.
TEST_F(PairingManagerTest, ProofMatrix) {
  const std::string token = pair(phone, "phone");
  TestDevice stranger;
  struct Case {
    const char* name;
    std::function<std::string(const Uuid&, const std::string& challenge, const Bytes&)> signature;
    std::string token;
    Code expected;
  };
  auto message = [&](const Uuid& id, const std::string& challenge) {
    return SessionProof::message("phone", token, id, challenge);
  };
  const std::vector<Case> cases = {
      {"signed by another key",
       [&](const Uuid& id, const std::string& c, const Bytes&) {
         return stranger.signBase64(message(id, c));
       },
       token, Code::invalidSessionProof},
      {"wrong token",
       [&](const Uuid&, const std::string&, const Bytes& der) { return encodeBase64(der); },
       "not-the-token", Code::invalidToken},
      {"non-canonical DER (trailing byte)",
       [&](const Uuid&, const std::string&, const Bytes& der) {
         Bytes longer = der;
         longer.push_back(0);
         return encodeBase64(longer);
       },
       token, Code::invalidSessionProof},
      {"non-canonical DER (long-form length)",
       [&](const Uuid&, const std::string&, const Bytes& der) {
         Bytes longForm = {0x30, 0x81};
         longForm.insert(longForm.end(), der.begin() + 1, der.end());
         return encodeBase64(longForm);
       },
       token, Code::invalidSessionProof},
      {"raw r and s",
       [&](const Uuid&, const std::string&, const Bytes& der) {
         return encodeBase64(TestDevice::rawForm(der));
       },
       token, Code::invalidSessionProof},
      {"base64 with a line break",
       [&](const Uuid&, const std::string&, const Bytes& der) { return encodeBase64(der) + "\n"; },
       token, Code::invalidSessionProof},
      {"base64 without padding",
       [&](const Uuid&, const std::string&, const Bytes& der) {
         std::string text = encodeBase64(Bytes(der.begin(), der.end() - 1));
         while (!text.empty() && text.back() == '=') text.pop_back();
         return text;
       },
       token, Code::invalidSessionProof},
      {"URL-safe base64",
       [&](const Uuid&, const std::string&, const Bytes& der) {
         std::string text = encodeBase64(der);
         for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
         return text;
       },
       token, Code::invalidSessionProof},
      {"signed over the upper-case challenge identifier",
       [&](const Uuid& id, const std::string& c, const Bytes&) {
         std::string text = message(id, c);
         text.replace(text.find(id.lowercased()), 36, id.string());
         return phone.signBase64(text);
       },
       token, Code::invalidSessionProof},
      {"signed over the decoded challenge bytes",
       [&](const Uuid& id, const std::string& c, const Bytes&) {
         auto raw = *decodeBase64Strict(c);
         return phone.signBase64(
             SessionProof::message("phone", token, id, std::string(raw.begin(), raw.end())));
       },
       token, Code::invalidSessionProof},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionChallengeResponse challenge = manager.issueSessionChallenge("phone", token);
    Bytes der = phone.sign(message(challenge.challengeID, challenge.challenge));
    // Some DER forms differ only when the URL-safe characters appear; make sure.
    if (std::string_view(c.name) == "URL-safe base64") {
      while (encodeBase64(der).find_first_of("+/") == std::string::npos) {
        der = phone.sign(message(challenge.challengeID, challenge.challenge));
      }
    }
    const std::string signature = c.signature(challenge.challengeID, challenge.challenge, der);
    EXPECT_PAIRING_ERROR(
        manager.validateSessionOpen("phone", c.token, challenge.challengeID, signature),
        c.expected);
    // The correct signature still opens unless the challenge was used up.
    const bool consumed = c.expected != Code::invalidToken;
    if (consumed) {
      EXPECT_PAIRING_ERROR(manager.validateSessionOpen("phone", token, challenge.challengeID,
                                                       encodeBase64(der)),
                           Code::invalidSessionProof);
    } else {
      EXPECT_NO_THROW(
          manager.validateSessionOpen("phone", token, challenge.challengeID, encodeBase64(der)));
    }
  }
}

TEST_F(PairingManagerTest, UnreadableStoredKeyIsInvalidPublicKey) {
  TestDevice device;
  // A file written by hand with a compressed key: the store takes it as text.
  fs::create_directories(storeFile.parent_path());
  const std::string token = "token";
  testing::writeFile(storeFile, R"({"phone":{"deviceID":"phone","publicKey":")" +
                                    encodeBase64(device.compressedPoint()) +
                                    R"(","tokenHash":")" + sha256Hex(token) +
                                    R"(","pairedAt":0}})");
  PairingManager fromFile(storeFile, clock);
  SessionChallengeResponse challenge = fromFile.issueSessionChallenge("phone", token);
  const std::string signature = device.signBase64(
      SessionProof::message("phone", token, challenge.challengeID, challenge.challenge));
  EXPECT_PAIRING_ERROR(fromFile.validateSessionOpen("phone", token, challenge.challengeID, signature),
                       Code::invalidPublicKey);
  EXPECT_PAIRING_ERROR(fromFile.validateSessionOpen("phone", token, challenge.challengeID, signature),
                       Code::invalidSessionProof);  // used up all the same
}

TEST_F(PairingManagerTest, ChallengeFromBeforeRepairingFails) {
  const std::string oldToken = pair(phone, "phone");
  SessionChallengeResponse challenge = manager.issueSessionChallenge("phone", oldToken);
  const std::string newToken = pair(phone, "phone");
  const std::string signature = phone.signBase64(
      SessionProof::message("phone", newToken, challenge.challengeID, challenge.challenge));
  EXPECT_PAIRING_ERROR(
      manager.validateSessionOpen("phone", newToken, challenge.challengeID, signature),
      Code::invalidSessionProof);
}

TEST_F(PairingManagerTest, ChallengeOfAnotherDeviceIsRefusedAndUsedUp) {
  const std::string phoneToken = pair(phone, "phone");
  TestDevice tablet;
  const std::string tabletToken = pair(tablet, "tablet");
  auto [id, signature] = signedChallenge(phone, "phone", phoneToken);
  EXPECT_PAIRING_ERROR(manager.validateSessionOpen("tablet", tabletToken, id, signature),
                       Code::invalidSessionProof);
  EXPECT_PAIRING_ERROR(manager.validateSessionOpen("phone", phoneToken, id, signature),
                       Code::invalidSessionProof);
}

TEST_F(PairingManagerTest, ProoflessOpenNeverSucceeds) {
  const std::string token = pair(phone, "phone");
  auto [id, signature] = signedChallenge(phone, "phone", token);
  EXPECT_PAIRING_ERROR(manager.validateSessionOpen("phone", token), Code::invalidSessionProof);
  EXPECT_PAIRING_ERROR(manager.validateSessionOpen("phone", "wrong"), Code::invalidToken);
  EXPECT_PAIRING_ERROR(manager.issueSessionChallenge("phone", "wrong"), Code::invalidToken);
  // Nothing was consumed.
  EXPECT_NO_THROW(manager.validateSessionOpen("phone", token, id, signature));
}

TEST_F(PairingManagerTest, SixtyFifthChallengeEvictsTheEarliestExpiry) {
  std::vector<std::string> tokens;
  for (int i = 0; i < 65; ++i) tokens.push_back(pair(phone, "device-" + std::to_string(i)));
  std::vector<std::pair<Uuid, std::string>> challenges;
  for (int i = 0; i < 65; ++i) {
    const std::string id = "device-" + std::to_string(i);
    challenges.push_back(signedChallenge(phone, id, tokens[i]));
    clock.advance(100ms);
  }
  // device-0's challenge expired first and was evicted; the rest all work.
  EXPECT_PAIRING_ERROR(manager.validateSessionOpen("device-0", tokens[0], challenges[0].first,
                                                   challenges[0].second),
                       Code::invalidSessionProof);
  for (int i = 1; i < 65; ++i) {
    EXPECT_NO_THROW(manager.validateSessionOpen("device-" + std::to_string(i), tokens[i],
                                                challenges[i].first, challenges[i].second))
        << i;
  }
}

// A signature made by an independent tool, the openssl command line, over the
// proof message opens a session: the host reads standard DER signatures and
// keys as other software writes them.
TEST_F(PairingManagerTest, SignatureFromTheOpensslCommandLineOpensASession) {
  const fs::path keyFile = temp.path() / "device-key.pem";
  const fs::path spkiFile = temp.path() / "device-key.spki";
  const fs::path messageFile = temp.path() / "proof.txt";
  const fs::path signatureFile = temp.path() / "proof.sig";
  auto run = [](const std::string& command) {
    return std::system((command + " 2>/dev/null").c_str());
  };
  if (run("openssl version >/dev/null") != 0) GTEST_SKIP() << "no openssl command";
  ASSERT_EQ(run("openssl ecparam -name prime256v1 -genkey -noout -out '" + keyFile.string() + "'"), 0);
  ASSERT_EQ(run("openssl ec -in '" + keyFile.string() + "' -pubout -outform DER -out '" +
                spkiFile.string() + "'"),
            0);
  // The subject public key info of a P-256 key ends with the 65-byte point.
  const std::string spki = readFile(spkiFile);
  ASSERT_EQ(spki.size(), 91u);
  const std::vector<std::uint8_t> point(spki.end() - 65, spki.end());

  const std::string token =
      tryPair(pairRequest(manager.oneTimeCode(), "cli-device", encodeBase64(point)))
          .token;
  SessionChallengeResponse challenge = manager.issueSessionChallenge("cli-device", token);
  testing::writeFile(messageFile, SessionProof::message("cli-device", token, challenge.challengeID,
                                                        challenge.challenge));
  ASSERT_EQ(run("openssl dgst -sha256 -sign '" + keyFile.string() + "' -out '" +
                signatureFile.string() + "' '" + messageFile.string() + "'"),
            0);
  const std::string der = readFile(signatureFile);
  const std::string signature =
      encodeBase64(std::vector<std::uint8_t>(der.begin(), der.end()));

  EXPECT_NO_THROW(
      manager.validateSessionOpen("cli-device", token, challenge.challengeID, signature));
}

}  // namespace
}  // namespace qmz
