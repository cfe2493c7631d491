// Both servers over real loopback sockets: the device server over TLS with
// the host's own root as the only trusted CA, the assistant server in plain
// HTTP. The device's key, signature and proof message are made here with
// OpenSSL alone, independently of the host's code.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "ApiTestSupport.hpp"
#include "WireClient.hpp"
#include "support/TestPhone.hpp"
#include "tls/TLSManager.hpp"

namespace qmz {
namespace {

using namespace std::chrono_literals;
using testing::ApiHarness;
using testing::Phone;
using testing::kLocalToken;
using testing::WireClient;
using testing::WireFrame;
using testing::WireResponse;
using Headers = std::vector<std::pair<std::string, std::string>>;

std::string queryItem(const std::string& link, const std::string& name) {
  const std::string key = name + "=";
  std::size_t at = link.find("?" + key);
  if (at == std::string::npos) at = link.find("&" + key);
  if (at == std::string::npos) return {};
  at += key.size() + 1;
  return link.substr(at, link.find('&', at) - at);
}

Json bodyOf(const WireResponse& response) { return Json::parse(response.body); }

class ApiEndToEndTest : public ::testing::Test {
 protected:
  // Fresh TLS material goes into the test's temporary folder. The pin holder is then moved off the
  // harness's kPin onto this material's pin, so the pins that the pairing link and session open
  // report equal material.pinSHA256Hex. Both servers bind port 0 and get a free port each; clients
  // read it back through port().
  ApiEndToEndTest() {
    material = TLSManager(h.folder.path() / "tls").loadOrCreate({});
    h.pinHolder->update(material.pinSHA256Hex);
    AppEnvironment env("127.0.0.1", 0, "127.0.0.1", 0, h.folder.path() / "logs");
    lan = ApiServers::makeLanApp(env, h.services(),
                                 TlsServerContext::fromDer(material.certificateChainDER(), material.privateKeyDER),
                                 h.probes());
    ai = ApiServers::makeAiApp(env, h.services(), h.probes());
    lan->start();
    ai->start();
  }
  // Servers stop here, in the body, so no request is still being served when the members they were
  // built from are destroyed.
  ~ApiEndToEndTest() override {
    lan->stop();
    ai->stop();
  }

  // Each call opens a new connection. The device client trusts only this fixture's generated root;
  // the assistant client speaks plain HTTP.
  std::unique_ptr<WireClient> device() { return std::make_unique<WireClient>(lan->port(), &material.rootCertificateDER); }
  std::unique_ptr<WireClient> assistant() { return std::make_unique<WireClient>(ai->port()); }

  /// Reads frames until an event of `type` (for `id`, when given) arrives.
  static Json awaitEvent(WireClient& socket, const std::string& type, const std::string& id = {}) {
    // At most 20 frames are read. Events of other types or commands are skipped, and the first
    // non-text frame (opcode other than 1) ends the search as a failure.
    for (int i = 0; i < 20; ++i) {
      WireFrame frame = socket.readFrame();
      if (frame.opcode != 1) break;
      Json event = Json::parse(frame.payload);
      if (event.at("type") == type && (id.empty() || event.value("command_id", "") == id)) return event;
    }
    ADD_FAILURE() << "no " << type << " event";
    return Json();
  }

  /// Challenge, signature and session open; returns the session identifier.
  std::string openSession(WireClient& https, const Phone& phone, const std::string& deviceID,
                          const std::string& token) {
    // The challenge step needs the pairing token, and the open step repeats both identifiers
    // alongside the signature.
    const Headers jsonType{{"Content-Type", "application/json"}};
    WireResponse challenge =
        https.request("POST", "/v1/session/challenge", jsonType, Json{{"device_id", deviceID}, {"token", token}}.dump());
    EXPECT_EQ(challenge.status, 200) << challenge.body;
    const std::string challengeID = bodyOf(challenge).at("challenge_id");
    // Only the signed message uses the lowercased challenge identifier; the request sends it back
    // exactly as received.
    std::string lowerID = challengeID;
    for (char& c : lowerID) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The signed text is five fields joined by "\n" with no trailing newline: a fixed tag, device
    // ID, token, lowercased challenge ID and the challenge itself.
    const std::string message = "QMZ_SESSION_OPEN_V1\n" + deviceID + "\n" + token + "\n" + lowerID + "\n" +
                                bodyOf(challenge).at("challenge").get<std::string>();
    WireResponse opened = https.request("POST", "/v1/session/open", jsonType,
                                        Json{{"device_id", deviceID},
                                             {"token", token},
                                             {"challenge_id", challengeID},
                                             {"signature", phone.sign(message)}}
                                            .dump());
    EXPECT_EQ(opened.status, 200) << opened.body;
    // Matches only because the constructor updated the pin holder with this material's pin.
    EXPECT_EQ(bodyOf(opened).at("tls_pin_sha256"), material.pinSHA256Hex);
    return bodyOf(opened).at("session_id");
  }

  // Declared first, so it is built before material and the servers, which use its folder, services
  // and probes.
  ApiHarness h;
  TLSMaterial material;
  std::unique_ptr<HttpServer> lan;
  std::unique_ptr<HttpServer> ai;
};

// One device walks the whole flow on one TLS connection plus a second one for events: pairing,
// session, its own command, then assistant commands approved, rejected and left to time out.
TEST_F(ApiEndToEndTest, PairOpenCommandApproveRejectAndTimeOut) {
  auto https = device();
  auto http = assistant();
  ASSERT_TRUE(https->connected() && http->connected());
  EXPECT_EQ(https->request("GET", "/v1/health").status, 200);

  // The host's window shows the link; the phone reads the code from it.
  WireResponse link = http->request("GET", "/v1/qmz/pair/url?local_token=" + kLocalToken);
  ASSERT_EQ(link.status, 200);
  EXPECT_EQ(queryItem(link.body, "pin_sha256"), material.pinSHA256Hex);

  Phone phone;
  const Headers jsonType{{"Content-Type", "application/json"}};
  // Pairing spends the one-time code taken from the link and registers the phone's public key for
  // the later signature check.
  WireResponse paired = https->request("POST", "/v1/pair/complete", jsonType,
                                       Json{{"one_time_code", queryItem(link.body, "code")},
                                            {"device_id", "phone-1"},
                                            {"public_key", phone.publicKey()}}
                                           .dump());
  ASSERT_EQ(paired.status, 200) << paired.body;
  const std::string token = bodyOf(paired).at("token");
  const std::string sessionID = openSession(*https, phone, "phone-1", token);
  const Headers session{{"Content-Type", "application/json"}, {"x-session-id", sessionID}};

  WireResponse state = https->request("GET", "/v1/session/state", session);
  ASSERT_EQ(state.status, 200);
  EXPECT_EQ(bodyOf(state).at("active_session_id"), sessionID);

  // A separate connection becomes the event socket; its first text frame is the "connected" event.
  auto deviceEvents = device();
  ASSERT_TRUE(deviceEvents->upgrade("/v1/qmz/events", {{"x-session-id", sessionID}}));
  // The payload is wrapped in a WireResponse only so bodyOf can parse it.
  EXPECT_EQ(bodyOf(WireResponse{0, {}, deviceEvents->readFrame().payload}).at("type"), "connected");

  // A device command is queued at once and reported on the event socket.
  WireResponse queued = https->request("POST", "/v1/session/commands", session,
                                       R"({"kind":"pointer_click","args":{"x":"5","y":"6"}})");
  ASSERT_EQ(queued.status, 200);
  EXPECT_EQ(bodyOf(queued).at("status"), "queued");
  // Nothing in the queue runs until the manual scheduler is driven. A device command needs no
  // approval, so it reports "running" and then "succeeded".
  h.scheduler.runReady();
  Json done = awaitEvent(*deviceEvents, "command_result", bodyOf(queued).at("id"));
  EXPECT_EQ(done.at("status"), "running");
  EXPECT_EQ(awaitEvent(*deviceEvents, "command_result", bodyOf(queued).at("id")).at("status"), "succeeded");

  // The trailing underscore keeps this apart from the `token` string above.
  const Headers token_{{"Content-Type", "application/json"}, {"x-qmz-local-token", kLocalToken}};
  WireResponse aiState = http->request("GET", "/v1/qmz/state", token_);
  ASSERT_EQ(aiState.status, 200);
  EXPECT_EQ(bodyOf(aiState).at("queue_depth"), 0);

  // An assistant's shortcut waits; the device approves it and it runs.
  WireResponse shortcut =
      http->request("POST", "/v1/qmz/commands", token_, R"({"kind":"shortcut","args":{"combo":"cmd+s"}})");
  ASSERT_EQ(shortcut.status, 200) << shortcut.body;
  const std::string shortcutID = bodyOf(shortcut).at("id");
  // An assistant command waits for approval, and the device learns of it through an
  // "approval_required" event.
  EXPECT_EQ(awaitEvent(*deviceEvents, "approval_required", shortcutID).at("status"), "queued");
  WireResponse approved = https->request("POST", "/v1/qmz/commands/" + shortcutID + "/approve", session);
  EXPECT_EQ(approved.status, 200);
  EXPECT_EQ(bodyOf(approved).at("status"), "queued");
  // After the scheduler moves one second on, the approved command has started, and it is the last
  // one the recording executor saw.
  h.scheduler.advance(1s);
  EXPECT_EQ(awaitEvent(*deviceEvents, "command_result", shortcutID).at("status"), "running");
  EXPECT_EQ(h.executor->snapshot().back().id.string(), shortcutID);

  // The assistant cannot approve its own; it may reject it.
  const std::string second =
      bodyOf(http->request("POST", "/v1/qmz/commands", token_, R"({"kind":"shortcut","args":{"combo":"cmd+w"}})"))
          .at("id");
  // Only the assistant's own approval is refused; its rejection at 268 is accepted and recorded as
  // rejected_by_user.
  WireResponse self = http->request("POST", "/v1/qmz/commands/" + second + "/approve", token_);
  EXPECT_EQ(self.status, 403);
  EXPECT_EQ(bodyOf(self).at("reason"),
            "assistant-originated commands require approval from an authenticated iPhone session");
  WireResponse rejected = http->request("POST", "/v1/qmz/commands/" + second + "/reject", token_);
  EXPECT_EQ(bodyOf(rejected).at("status"), "rejected");
  WireResponse lookup = http->request("GET", "/v1/qmz/commands/" + second, token_);
  EXPECT_EQ(bodyOf(lookup).at("error_code"), "rejected_by_user");

  // Unanswered, a third one times out after 15 s of the manual clock.
  const std::string third =
      bodyOf(http->request("POST", "/v1/qmz/commands", token_, R"({"kind":"text_submit","args":{"text":"hi"}})"))
          .at("id");
  // No approval arrives, so advancing the manual clock fifteen seconds fails the command both in
  // lookup and on the event socket.
  h.scheduler.advance(15s);
  EXPECT_EQ(bodyOf(http->request("GET", "/v1/qmz/commands/" + third, token_)).at("error_code"), "approval_timeout");
  EXPECT_EQ(awaitEvent(*deviceEvents, "command_result", third).at("error_code"), "approval_timeout");

  // A newer session ends the socket opened under this one.
  openSession(*https, phone, "phone-1", token);
  WireFrame last;
  do {
    last = deviceEvents->readFrame();
  } while (last.opcode == 1);
  EXPECT_EQ(last.closeCode(), closeCode::goingAway);
}

// Each case checks which refusal wins when a request is wrong in more than one way.
TEST_F(ApiEndToEndTest, ErrorAnswersAndTheirOrder) {
  auto https = device();
  auto http = assistant();
  // The session is opened on the host state directly, with no pairing or signature, and its string
  // form goes into the headers.
  const std::string session = h.hostState->openSession(3600, "127.0.0.1").id.string();
  const Headers withSession{{"x-session-id", session}, {"Content-Type", "application/json"}};
  struct Case {
    WireClient* client;
    std::string method;
    std::string target;
    Headers headers;
    std::string body;
    int status;
    std::string reason;
  };
  // One byte over 16384. Sent with no session, it still gets 413, so the size check comes before
  // the session check.
  const std::string big(16385, ' ');
  const Case cases[] = {
      {https.get(), "GET", "/v1/session/state", {}, "", 401, "x-session-id header must be uuid"},
      // No session and a bad body: the session check answers, not the body.
      {https.get(), "POST", "/v1/session/commands", {{"x-session-id", Uuid::random().string()}}, "{", 401,
       "x-session-id is required and must be active"},
      {https.get(), "POST", "/v1/qmz/commands/nope/approve", withSession, "", 400, "id must be uuid"},
      {https.get(), "POST", "/v1/qmz/commands/" + Uuid::random().string() + "/reject", withSession, "", 404,
       "command not found"},
      {https.get(), "POST", "/v1/webrtc/renegotiate", withSession, R"({"offer_sdp":"v=0"})", 409,
       "webrtc session has not been established yet"},
      {https.get(), "POST", "/v1/session/commands", {{"x-session-id", session}}, "{}", 415,
       "Can't decode data without a content type"},
      {https.get(), "POST", "/v1/session/commands", withSession, R"({"kind":"x","args":{}})", 400, ""},
      // Too big is refused before any session is looked at.
      {https.get(), "POST", "/v1/session/commands", {}, big, 413, "Payload Too Large"},
      {http.get(), "GET", "/v1/qmz/state", {}, "", 401,
       "x-qmz-local-token header or local_token query is required for localhost AI API access"},
  };
  // Cases with an empty reason check only the status.
  for (const auto& c : cases) {
    WireResponse response = c.client->request(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.target;
    if (!c.reason.empty()) {
      EXPECT_EQ(bodyOf(response).at("reason"), c.reason) << c.target;
    }
  }

  // With no endpoint inventory, the inventory probe returns nullopt and the pairing link cannot be
  // built.
  h.inventory.reset();
  WireResponse noAddress = assistant()->request("GET", "/v1/qmz/pair/url", {{"x-qmz-local-token", kLocalToken}});
  EXPECT_EQ(noAddress.status, 500);
  EXPECT_EQ(bodyOf(noAddress).at("reason"), "no non-loopback IPv4 address found");
}

// A local web page cannot present the token; each request it sends without
// one ends its connection, so it holds no place on the assistant server.
// The assistant's own connection stays open.
TEST_F(ApiEndToEndTest, AssistantConnectionsThatFailTheTokenCheckAreClosed) {
  // Missing header reads as "", which is what a kept-open connection shows.
  auto connectionHeader = [](const WireResponse& response) {
    return response.header("Connection").value_or("");
  };
  auto page = assistant();
  WireResponse refused = page->request("GET", "/v1/qmz/state", {{"x-qmz-local-token", "guess"}});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(connectionHeader(refused), "close");
  // Status 0 means the client got no answer, because the refused request already ended this
  // connection.
  EXPECT_EQ(page->request("GET", "/v1/qmz/state", {{"x-qmz-local-token", kLocalToken}}).status, 0)
      << "the server kept the connection open";

  // A second Host field, which the server reads as a page's rebound name.
  auto rebound = assistant();
  WireResponse misdirected =
      rebound->request("GET", "/v1/qmz/state", {{"Host", "rebound.example"}, {"x-qmz-local-token", kLocalToken}});
  EXPECT_EQ(misdirected.status, 421);
  EXPECT_EQ(connectionHeader(misdirected), "close");

  auto http = assistant();
  // Two requests on one connection both succeed, and neither carries a Connection header, so the
  // server kept it open.
  for (int i = 0; i < 2; ++i) {
    WireResponse answered = http->request("GET", "/v1/qmz/state", {{"x-qmz-local-token", kLocalToken}});
    EXPECT_EQ(answered.status, 200);
    EXPECT_EQ(connectionHeader(answered), "");
  }
}

// Needs the external zbarimg tool on PATH; popen failing ends the test.
TEST_F(ApiEndToEndTest, QRImageDecodesToThePairingLink) {
  auto http = assistant();
  const Headers token{{"x-qmz-local-token", kLocalToken}};
  WireResponse png = http->request("GET", "/v1/qmz/pair/qr.png", token);
  WireResponse link = http->request("GET", "/v1/qmz/pair/url", token);
  ASSERT_EQ(png.status, 200);
  ASSERT_EQ(link.status, 200);
  EXPECT_EQ(png.header("Content-Type"), "image/png");
  EXPECT_EQ(link.header("Content-Type"), "text/plain; charset=utf-8");

  const auto file = h.folder.path() / "pair.png";
  std::ofstream(file, std::ios::binary) << png.body;
  // --raw prints only the decoded text; stderr is discarded so it cannot mix into the comparison.
  FILE* pipe = ::popen(("zbarimg --raw -q " + file.string() + " 2>/dev/null").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string decoded;
  char chunk[512];
  while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) decoded.append(chunk, n);
  ::pclose(pipe);
  while (!decoded.empty() && decoded.back() == '\n') decoded.pop_back();
  EXPECT_EQ(decoded, link.body);
  // The host comes from the harness inventory, and port=0 is the fixture's AppEnvironment LAN
  // port, not the bound one.
  EXPECT_TRUE(link.body.starts_with("quillmere://pair?v=1&host=192.168.1.20&port=0&code="));
}

}  // namespace
}  // namespace qmz
