// Device server, routes 1 to 5 and the session check, through the router.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "ApiTestSupport.hpp"
#include "pairing/TestDevice.hpp"
#include "protocol/IsoDate.hpp"
#include "protocol/SessionProof.hpp"

namespace qmz {
namespace {

using namespace std::chrono_literals;
using testing::ApiHarness;
using testing::call;
using testing::reasonOf;
using testing::TestDevice;

const HeaderList kJson{{"Content-Type", "application/json"}};
constexpr const char* kPeer = "192.168.1.50";

/// A paired device with its token.
struct Paired {
  std::string deviceID;
  std::string token;
};

class DeviceSessionRoutesTest : public ::testing::Test {
 protected:
  Paired pair(const TestDevice& device, const std::string& deviceID = "phone-1") {
    Json body{{"one_time_code", h.pairing->oneTimeCode()}, {"device_id", deviceID},
              {"public_key", device.publicKey()}};
    Response response = call(h.lan, "POST", "/v1/pair/complete", kJson, body.dump());
    EXPECT_EQ(code(response.status()), 200) << response.body();
    return {deviceID, Json::parse(response.body()).at("token").get<std::string>()};
  }

  SessionChallengeResponse challenge(const Paired& paired) {
    Json body{{"device_id", paired.deviceID}, {"token", paired.token}};
    Response response = call(h.lan, "POST", "/v1/session/challenge", kJson, body.dump());
    EXPECT_EQ(code(response.status()), 200) << response.body();
    return decodeJson<SessionChallengeResponse>(response.body());
  }

  Json signedOpen(const TestDevice& device, const Paired& paired, const SessionChallengeResponse& c) {
    const std::string message = SessionProof::message(paired.deviceID, paired.token, c.challengeID, c.challenge);
    return Json{{"device_id", paired.deviceID},
                {"token", paired.token},
                {"challenge_id", c.challengeID.string()},
                {"signature", device.signBase64(message)}};
  }

  Response open(const Json& body, std::optional<std::string> peer = kPeer) {
    return call(h.lan, "POST", "/v1/session/open", kJson, body.dump(), std::move(peer));
  }

  ApiHarness h;
  TestDevice device;
};

TEST_F(DeviceSessionRoutesTest, HealthAnswersEmpty) {
  Response response = call(h.lan, "GET", "/v1/health", {}, {}, std::nullopt);
  EXPECT_EQ(code(response.status()), 200);
  EXPECT_TRUE(response.body().empty());
  EXPECT_TRUE(response.headers().empty());
}

TEST_F(DeviceSessionRoutesTest, PairingRefusesWrongCodesAndServerErrorsOnBadKeys) {
  const std::string code = h.pairing->oneTimeCode();
  const std::string wrong = code == "000000" ? "000001" : "000000";
  Response response = call(h.lan, "POST", "/v1/pair/complete", kJson,
                           Json{{"one_time_code", wrong}, {"device_id", "d"}, {"public_key", device.publicKey()}}.dump());
  EXPECT_EQ(qmz::code(response.status()), 401);
  EXPECT_EQ(reasonOf(response), "one_time_code is invalid");

  h.clock.advance(1s);  // past this address's pace after its miss
  response = call(h.lan, "POST", "/v1/pair/complete", kJson,
                  Json{{"one_time_code", code}, {"device_id", "d"}, {"public_key", "not base64!"}}.dump());
  EXPECT_EQ(qmz::code(response.status()), 500);
  EXPECT_EQ(reasonOf(response), "Something went wrong.");

  // The code survived the bad key.
  h.clock.advance(2s);
  Paired paired = pair(device, "d");
  EXPECT_EQ(paired.token.size(), 44u);

  response = call(h.lan, "POST", "/v1/pair/complete", kJson, R"({"device_id":"d"})");
  EXPECT_EQ(qmz::code(response.status()), 400);
}

TEST_F(DeviceSessionRoutesTest, HostileBodiesAreRefusedAsCorrupt) {
  // Nesting far beyond what a recursive copy survives: refused, and the
  // process lives on.
  const std::string deep = std::string(300'000, '[') + std::string(300'000, ']');
  Response response = call(h.lan, "POST", "/v1/pair/complete", kJson, deep);
  EXPECT_EQ(code(response.status()), 400);
  EXPECT_EQ(reasonOf(response),
            "Data corrupted at path ''. The given data was not valid JSON. Underlying error: Arrays and "
            "dictionaries nest deeper than 64 levels.");
}

TEST_F(DeviceSessionRoutesTest, ChallengeNeedsTheDevicesToken) {
  Paired paired = pair(device);
  Response response = call(h.lan, "POST", "/v1/session/challenge", kJson,
                           Json{{"device_id", paired.deviceID}, {"token", "wrong"}}.dump());
  EXPECT_EQ(code(response.status()), 401);
  EXPECT_EQ(reasonOf(response), "device_id or token is invalid");
  SessionChallengeResponse c = challenge(paired);
  EXPECT_EQ(c.expiresAt, h.clock.now() + 30s);
}

TEST_F(DeviceSessionRoutesTest, SignedOpenAnswersTheSessionWithTheHostsIdentity) {
  Paired paired = pair(device);
  Response response = open(signedOpen(device, paired, challenge(paired)));
  ASSERT_EQ(code(response.status()), 200) << response.body();
  Json body = Json::parse(response.body());
  EXPECT_EQ(body.at("expires_at"), formatIso8601(h.clock.now() + 3600s));
  EXPECT_EQ(body.at("hostname"), "Test Computer");
  EXPECT_EQ(body.at("username"), "tester");
  EXPECT_EQ(body.at("hardware_id"), "HW-ID-1");
  EXPECT_FALSE(body.contains("mac_address"));
  EXPECT_EQ(body.at("tls_pin_sha256"), testing::kPin);
  EXPECT_EQ(body.at("endpoints"),
            Json::parse(R"({"primary_host":"192.168.1.20","lan_host":"192.168.1.20","hostname":"workstation"})"));

  const Uuid sessionID = *Uuid::parse(body.at("session_id").get<std::string>());
  EXPECT_EQ(h.hostState->currentSessionID(), sessionID);
  EXPECT_TRUE(h.hostState->validate(sessionID, kPeer));
  EXPECT_FALSE(h.hostState->validate(sessionID, "192.168.1.51"));  // bound to the opener's address
}

TEST_F(DeviceSessionRoutesTest, EndpointHostNameRules) {
  struct Case {
    std::optional<std::string> name;
    std::optional<std::string> expected;
  };
  const Case cases[] = {{"LocalHost", std::nullopt}, {" \t\n", std::nullopt}, {std::nullopt, std::nullopt},
                        {" Work Station\r\n", "Work Station"}};
  for (const auto& c : cases) {
    h.networkHostName = c.name;
    auto endpoints = ApiServers::currentEndpointInventory(h.probes());
    ASSERT_TRUE(endpoints);
    EXPECT_EQ(endpoints->hostname, c.expected) << c.name.value_or("(none)");
  }
  h.inventory.reset();
  EXPECT_FALSE(ApiServers::currentEndpointInventory(h.probes()));

  Paired paired = pair(device);
  Response response = open(signedOpen(device, paired, challenge(paired)));
  ASSERT_EQ(code(response.status()), 200);
  EXPECT_FALSE(Json::parse(response.body()).contains("endpoints"));
}

// Every refusal has the same reason, so a device cannot tell which part of
// its proof was wrong; an incomplete proof leaves the challenge usable.
TEST_F(DeviceSessionRoutesTest, SessionOpenRefusals) {
  Paired paired = pair(device);
  SessionChallengeResponse c = challenge(paired);
  Json good = signedOpen(device, paired, c);

  std::vector<Json> refused;
  Json emptySignature = good;
  emptySignature["signature"] = "";
  refused.push_back(emptySignature);
  Json noChallenge = good;
  noChallenge.erase("challenge_id");
  refused.push_back(noChallenge);
  refused.push_back(Json{{"device_id", paired.deviceID}, {"token", paired.token}});  // no proof at all
  Json wrongToken = good;
  wrongToken["token"] = "wrong";
  refused.push_back(wrongToken);
  for (const Json& body : refused) {
    Response response = open(body);
    EXPECT_EQ(code(response.status()), 401) << body.dump();
    EXPECT_EQ(reasonOf(response), "device_id or token is invalid");
  }
  EXPECT_EQ(h.hostState->currentSessionID(), std::nullopt);
  EXPECT_EQ(code(open(good).status()), 200);   // the challenge was still there
  EXPECT_EQ(code(open(good).status()), 401);   // and is used up now
}

TEST_F(DeviceSessionRoutesTest, ADeviceRemovedWhileItsProofIsCheckedGetsNoSession) {
  Paired paired = pair(device);
  Json body = signedOpen(device, paired, challenge(paired));
  bool removed = false;
  h.pairing->setAfterProofCheckForTesting([&] { removed = h.pairing->removePairedDevice(paired.deviceID); });
  Response response = open(body);
  ASSERT_TRUE(removed);
  EXPECT_EQ(code(response.status()), 401);
  EXPECT_EQ(reasonOf(response), "device_id or token is invalid");
  EXPECT_EQ(h.hostState->currentSessionID(), std::nullopt);
  EXPECT_TRUE(h.pairing->listPairedDevices().empty());
}

TEST_F(DeviceSessionRoutesTest, ADeviceRemovedAfterItsProofButBeforeItsSessionOpensGetsNoSession) {
  Paired paired = pair(device);
  Json body = signedOpen(device, paired, challenge(paired));
  // The route gathers its answer between the proof check and the opening;
  // the removal lands there, closing sessions as the host's removal does.
  bool removed = false;
  ApiProbes probes = h.probes();
  probes.computerName = [&] {
    removed = h.pairing->removePairedDevice(paired.deviceID);
    h.hostState->closeSession();
    return std::optional<std::string>("Test Computer");
  };
  Router router;
  ApiServers::registerLanRoutes(router, h.services(), probes);
  Response response = call(router, "POST", "/v1/session/open", kJson, body.dump(), std::string(kPeer));
  ASSERT_TRUE(removed);
  EXPECT_EQ(code(response.status()), 401);
  EXPECT_EQ(reasonOf(response), "device_id or token is invalid");
  EXPECT_EQ(h.hostState->currentSessionID(), std::nullopt);
}

TEST_F(DeviceSessionRoutesTest, SessionCheckGuardsEverySessionRoute) {
  Paired paired = pair(device);
  Response opened = open(signedOpen(device, paired, challenge(paired)));
  const std::string sessionID = Json::parse(opened.body()).at("session_id");
  std::string lower = sessionID;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));

  const std::vector<std::pair<std::string, std::string>> routes{
      {"GET", "/v1/session/state"},          {"POST", "/v1/session/commands"},
      {"GET", "/v1/session/snapshot.jpg"},   {"GET", "/v1/session/approvals"},
      {"POST", "/v1/qmz/commands/not-a-uuid/approve"}, {"POST", "/v1/qmz/commands/not-a-uuid/reject"},
      {"POST", "/v1/webrtc/offer"},          {"POST", "/v1/webrtc/renegotiate"},
      {"POST", "/v1/webrtc/candidate"}};
  struct Case {
    HeaderList headers;
    std::string peer;
    std::string reason;
  };
  const std::string mustBeUuid = "x-session-id header must be uuid";
  const std::string mustBeActive = "x-session-id is required and must be active";
  const Case cases[] = {
      {{}, kPeer, mustBeUuid},
      {{{"x-session-id", " " + sessionID}}, kPeer, mustBeUuid},  // nothing is trimmed
      {{{"x-session-id", Uuid::random().string()}}, kPeer, mustBeActive},
      {{{"X-Session-ID", lower}}, "192.168.1.51", mustBeActive},  // another address
  };
  for (const auto& [method, path] : routes) {
    for (const auto& c : cases) {
      // A body that would fail to decode, without a content type: the
      // session check still answers first.
      Response response = call(h.lan, method, path + "?width=abc", c.headers, "{not json", c.peer);
      EXPECT_EQ(code(response.status()), 401) << method << " " << path;
      EXPECT_EQ(reasonOf(response), c.reason) << method << " " << path;
    }
  }
  // Lower case is accepted; the refusals above left the session open.
  Response state = call(h.lan, "GET", "/v1/session/state", {{"x-session-id", lower}});
  ASSERT_EQ(code(state.status()), 200);
  EXPECT_EQ(Json::parse(state.body()),
            (Json{{"active_session_id", sessionID}, {"queue_depth", 0}, {"awaiting_approval", 0}}));

  // The session lasts 3600 s, no longer.
  h.clock.advance(3600s);
  EXPECT_EQ(reasonOf(call(h.lan, "GET", "/v1/session/state", {{"x-session-id", sessionID}})), mustBeActive);
  EXPECT_FALSE(h.hostState->statusSnapshot().hasActiveSession);
}

// The server keeps the places of connections that proved a session (the
// phone's event socket above all) while that session lasts: only a passed
// check vouches for one, and only until the session ends.
TEST_F(DeviceSessionRoutesTest, OnlyAPassedSessionCheckVouchesForItsConnectionWhileTheSessionLasts) {
  Paired paired = pair(device);
  const std::string sessionID = Json::parse(open(signedOpen(device, paired, challenge(paired))).body()).at("session_id");
  std::shared_ptr<const std::atomic<bool>> ended;
  auto vouchedFor = [&](HeaderList headers, const std::string& peer) {
    bool vouched = false;
    Request request("GET", "/v1/qmz/events", std::move(headers), "", peer);
    request.setVouch([&](std::shared_ptr<const std::atomic<bool>> until) {
      vouched = true;
      ended = std::move(until);
    });
    try {
      ApiServers::validatedSession(request, *h.hostState);
    } catch (const ErrorAbort&) {
    }
    return vouched;
  };
  EXPECT_FALSE(vouchedFor({{"x-session-id", sessionID}}, "192.168.1.51"));
  EXPECT_FALSE(vouchedFor({{"x-session-id", Uuid::random().string()}}, kPeer));
  EXPECT_FALSE(vouchedFor({}, kPeer));
  ASSERT_TRUE(vouchedFor({{"x-session-id", sessionID}}, kPeer));
  ASSERT_TRUE(ended);
  EXPECT_FALSE(ended->load());
  // A newer session ends the one that vouched.
  open(signedOpen(device, paired, challenge(paired)));
  EXPECT_TRUE(ended->load());
}

TEST_F(DeviceSessionRoutesTest, ANewSessionEndsThePreviousOne) {
  Paired paired = pair(device);
  const std::string first = Json::parse(open(signedOpen(device, paired, challenge(paired))).body()).at("session_id");
  const std::string second = Json::parse(open(signedOpen(device, paired, challenge(paired))).body()).at("session_id");
  EXPECT_EQ(code(call(h.lan, "GET", "/v1/session/state", {{"x-session-id", first}}).status()), 401);
  EXPECT_EQ(code(call(h.lan, "GET", "/v1/session/state", {{"x-session-id", second}}).status()), 200);
}

// Failed pairing attempts are paced per peer address: while one address
// floods the route with guesses, a phone elsewhere with the shown code pairs
// at once, and the flood is turned away undecided (429 with Retry-After).
TEST_F(DeviceSessionRoutesTest, AFloodFromOneAddressLeavesPairingToOthers) {
  const std::string code = h.pairing->oneTimeCode();
  const std::string wrong = Json{{"one_time_code", code == "000000" ? "000001" : "000000"},
                                 {"device_id", "d"},
                                 {"public_key", "AAAA"}}
                                .dump();
  const std::string flooder = "192.168.1.66";
  std::vector<int> statuses;
  std::atomic<bool> flooding{true};
  std::atomic<int> sent{0};
  // Guessers on several threads, as a flood over many connections would be.
  std::vector<std::future<std::vector<int>>> guessers;
  for (int t = 0; t < 4; ++t) {
    guessers.push_back(std::async(std::launch::async, [&] {
      std::vector<int> seen;
      while (flooding.load()) {
        seen.push_back(qmz::code(call(h.lan, "POST", "/v1/pair/complete", kJson, wrong, flooder).status()));
        ++sent;
      }
      return seen;
    }));
  }
  // Let the flood run (the manual clock stands still meanwhile).
  for (int i = 0; i < 1000 && sent.load() < 100; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_GE(sent.load(), 100);
  Json body{{"one_time_code", code}, {"device_id", "phone-1"}, {"public_key", device.publicKey()}};
  Response paired = call(h.lan, "POST", "/v1/pair/complete", kJson, body.dump(), kPeer);
  flooding.store(false);
  for (auto& guesser : guessers) {
    for (int status : guesser.get()) statuses.push_back(status);
  }
  EXPECT_EQ(qmz::code(paired.status()), 200) << paired.body();

  // One guess was decided; the rest were refused without a decision, so
  // the code took one miss at most and the clock never moved.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 0);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401) + std::count(statuses.begin(), statuses.end(), 429) +
                std::count(statuses.begin(), statuses.end(), 503),
            static_cast<std::ptrdiff_t>(statuses.size()));

  Response refused = call(h.lan, "POST", "/v1/pair/complete", kJson, wrong, flooder);
  EXPECT_EQ(qmz::code(refused.status()), 429);
  EXPECT_EQ(reasonOf(refused), "Too Many Requests");
  ASSERT_EQ(refused.headers().size(), 2u);
  EXPECT_EQ(refused.headers()[1], (std::pair<std::string, std::string>{"Retry-After", "1"}));
  h.clock.advance(1s);
  EXPECT_EQ(qmz::code(call(h.lan, "POST", "/v1/pair/complete", kJson, wrong, flooder).status()), 401);
}

// Pairing issues no code: with none shown, even a request the host never
// saw a code for is refused as an invalid code.
TEST_F(DeviceSessionRoutesTest, PairingWithoutAShownCodeIsRefused) {
  Json body{{"one_time_code", "123456"}, {"device_id", "d"}, {"public_key", device.publicKey()}};
  Response response = call(h.lan, "POST", "/v1/pair/complete", kJson, body.dump());
  EXPECT_EQ(qmz::code(response.status()), 401);
  EXPECT_EQ(reasonOf(response), "one_time_code is invalid");
  h.clock.advance(30s);
  EXPECT_EQ(h.pairing->oneTimeCodeStatus().second, h.clock.now() + 300s);  // first shown now
}

}  // namespace
}  // namespace qmz
