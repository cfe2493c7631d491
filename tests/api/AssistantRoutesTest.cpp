// Assistant server routes and the pairing link, through the router.

#include <gtest/gtest.h>

#include "ApiTestSupport.hpp"
#include "api/PairingLink.hpp"
#include "protocol/AssistantRecords.hpp"
#include "protocol/IsoDate.hpp"

namespace qmz {
namespace {

using namespace std::chrono_literals;
using testing::ApiHarness;
using testing::call;
using testing::FakeWebSocket;
using testing::headerOf;
using testing::kLocalToken;
using testing::reasonOf;

// Exact reason expected in every 401 body. The same text comes back whether the token is missing,
// empty, wrongly cased or padded, so one constant covers all the refused cases below.
const std::string kTokenReason =
    "x-qmz-local-token header or local_token query is required for localhost AI API access";

class AssistantRoutesTest : public ::testing::Test {
 protected:
  // Adds the local token to the given headers. The default list carries a JSON content type so
  // POST bodies are read as JSON, and the token is appended after any headers the caller passes.
  HeaderList token(HeaderList more = {{"Content-Type", "application/json"}}) {
    more.emplace_back("x-qmz-local-token", kLocalToken);
    return more;
  }
  Response ai(const std::string& method, const std::string& target, const std::string& body = {}) {
    return call(h.ai, method, target, token(), body, "127.0.0.1");
  }
  // Posts a command and returns the id from the JSON answer. The status check prints the body when
  // the answer is not 200, so a refused payload shows up in the failure output.
  Uuid create(const std::string& body) {
    Response response = ai("POST", "/v1/qmz/commands", body);
    EXPECT_EQ(code(response.status()), 200) << response.body();
    return *Uuid::parse(Json::parse(response.body()).at("id").get<std::string>());
  }

  ApiHarness h;
};

TEST_F(AssistantRoutesTest, LocalTokenCheck) {
  std::string upper = kLocalToken;
  // Upper-cases the token byte by byte; the cast to unsigned char keeps std::toupper defined for
  // bytes above 127. The upper-cased copy checks that the comparison is case-sensitive.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    HeaderList headers;
    std::string query;
    int status;
  };
  // Accepted: the header under a mixed-case name, and the query parameter alone. Refused: a wrong
  // header even with a good query parameter, empty values, an upper-cased or space-padded token,
  // and no token at all.
  const Case cases[] = {
      {{{"X-QMZ-Local-Token", kLocalToken}}, "", 200},
      {{}, "?local_token=" + kLocalToken, 200},
      {{{"x-qmz-local-token", "wrong"}}, "?local_token=" + kLocalToken, 401},  // a header decides alone
      {{{"x-qmz-local-token", ""}}, "", 401},
      {{}, "?local_token=", 401},
      {{{"x-qmz-local-token", upper}}, "", 401},
      {{{"x-qmz-local-token", kLocalToken + " "}}, "", 401},
      {{}, "", 401},
  };
  for (const auto& c : cases) {
    // Only the case's own headers are sent, with no default content type and no token added.
    Response response = call(h.ai, "GET", "/v1/qmz/state" + c.query, c.headers);
    EXPECT_EQ(code(response.status()), c.status) << c.query;
    if (c.status == 401) {
      EXPECT_EQ(reasonOf(response), kTokenReason);
    }
  }
  // The token comes before the id and the body.
  EXPECT_EQ(reasonOf(call(h.ai, "GET", "/v1/qmz/commands/nope")), kTokenReason);
  // A body that is not valid JSON still gets the token reason, so the token is checked before the
  // body is parsed.
  EXPECT_EQ(reasonOf(call(h.ai, "POST", "/v1/qmz/commands", {}, "{bad")), kTokenReason);
  EXPECT_EQ(reasonOf(call(h.ai, "GET", "/v1/qmz/pair/url")), kTokenReason);
}

TEST_F(AssistantRoutesTest, StateShowsTheHoldAfterADeviceCommand) {
  EXPECT_EQ(Json::parse(ai("GET", "/v1/qmz/state").body()),
            Json::parse(R"({"queue_depth":0,"awaiting_approval":0})"));
  // Opens a device session for the LAN peer; its id goes in the x-session-id header of the device
  // command below.
  h.hostState->openSession(3600, "192.168.1.50");
  auto session = h.hostState->currentSessionID();
  call(h.lan, "POST", "/v1/session/commands",
       {{"Content-Type", "application/json"}, {"x-session-id", session->string()}},
       R"({"kind":"scroll","args":{"dy":"3"}})");
  Json state = Json::parse(ai("GET", "/v1/qmz/state").body());
  EXPECT_EQ(state.at("queue_depth"), 1);
  // The hold is reported as paused_until, formatted by formatIso8601. The expected value is the
  // harness clock plus 800ms, which assumes h.clock has not moved since the device command
  // arrived.
  EXPECT_EQ(state.at("paused_until"), formatIso8601(h.clock.now() + 800ms));
}

TEST_F(AssistantRoutesTest, CommandsLookupApprovalAndRejection) {
  // An unknown kind gives 400. A scroll with a non-numeric dy gives 500. Neither is queued, so the
  // depth stays 0.
  EXPECT_EQ(code(ai("POST", "/v1/qmz/commands", R"({"kind":"warp","args":{}})").status()), 400);
  EXPECT_EQ(code(ai("POST", "/v1/qmz/commands", R"({"kind":"scroll","args":{"dy":"far"}})").status()), 500);
  EXPECT_EQ(h.queue->metrics().depth, 0);

  // A scroll runs without approval.
  const Uuid scroll = create(R"({"kind":"scroll","args":{"dy":"-2"}})");
  // Runs the ready work, so the scroll has finished before it is looked up.
  h.scheduler.runReady();
  EXPECT_EQ(Json::parse(ai("GET", "/v1/qmz/commands/" + scroll.lowercased()).body()).at("status"), "succeeded");
  {
    // The audit records are read under their own mutex; the first one carries the assistant
    // caller's loopback address.
    std::lock_guard lock(h.audit->mutex);
    EXPECT_EQ(h.audit->records.front().remoteAddress, "127.0.0.1");
  }

  // A shortcut waits for a device; the assistant may not approve it itself.
  const Uuid shortcut = create(R"({"kind":"shortcut","args":{"combo":"ctrl+s"}})");
  // An assistant shortcut waits for approval instead of being queued.
  EXPECT_EQ(h.queue->pendingApprovalCommands().size(), 1u);
  Response selfApproval = ai("POST", "/v1/qmz/commands/" + shortcut.string() + "/approve");
  EXPECT_EQ(code(selfApproval.status()), 403);
  EXPECT_EQ(reasonOf(selfApproval),
            "assistant-originated commands require approval from an authenticated iPhone session");
  // The refused self-approval leaves the command pending.
  EXPECT_EQ(h.queue->pendingApprovalCommands().size(), 1u);
  Response rejected = ai("POST", "/v1/qmz/commands/" + shortcut.string() + "/reject");
  // Rejecting gives error_code rejected_by_user, and a later lookup reports the status rejected.
  EXPECT_EQ(Json::parse(rejected.body()).at("error_code"), "rejected_by_user");
  EXPECT_EQ(Json::parse(ai("GET", "/v1/qmz/commands/" + shortcut.string()).body()).at("status"), "rejected");

  // A person's pending command may be approved from here.
  ControlCommand human = ApiServers::makeCommand(
      CommandSource::human, CommandPayload(CommandKind::shortcut, {{"combo", "ctrl+q"}}), true, h.clock);
  // A human-sourced shortcut, enqueued as from the device's address, may be approved through the
  // assistant route, and it moves to queued.
  h.queue->enqueue(human, "192.168.1.50");
  EXPECT_EQ(Json::parse(ai("POST", "/v1/qmz/commands/" + human.id.string() + "/approve").body()).at("status"),
            "queued");
  // Already decided: the recorded result, nothing changes.
  EXPECT_EQ(code(ai("POST", "/v1/qmz/commands/" + human.id.string() + "/approve").status()), 200);

  const std::vector<std::string> malformed{"/v1/qmz/commands/xyz", "/v1/qmz/commands/xyz/approve",
                                           "/v1/qmz/commands/xyz/reject"};
  // Ids that are not UUIDs give 400 on all three routes: GET for the bare lookup, chosen when the
  // path ends in the id, and POST for approve and reject.
  for (const std::string& path : malformed) {
    Response response = ai(path.ends_with("xyz") ? "GET" : "POST", path);
    EXPECT_EQ(code(response.status()), 400) << path;
    EXPECT_EQ(reasonOf(response), "id must be uuid");
  }
  const std::string unknown = Uuid::random().string();
  // A well-formed but unknown UUID gives 404 on the same three routes.
  for (const std::string& path : {"/v1/qmz/commands/" + unknown, "/v1/qmz/commands/" + unknown + "/approve",
                                 "/v1/qmz/commands/" + unknown + "/reject"}) {
    Response response = ai(path.ends_with(unknown) ? "GET" : "POST", path);
    EXPECT_EQ(code(response.status()), 404) << path;
    EXPECT_EQ(reasonOf(response), "command not found");
  }
}

TEST_F(AssistantRoutesTest, UnansweredApprovalTimesOut) {
  auto socket = std::make_shared<FakeWebSocket>();
  // The socket is upgraded with the token in the query, so it receives the events of the command
  // below.
  Request upgrade("GET", "/v1/qmz/events?local_token=" + kLocalToken, {}, {}, "127.0.0.1");
  (*h.ai.matchWebSocket("/v1/qmz/events")->upgrade)(upgrade, socket);

  // Assistant text submissions wait for approval. After 15 seconds of scheduler time the command
  // ends rejected with approval_timeout, and the executor never ran it.
  const Uuid shortcut = create(R"({"kind":"text_submit","args":{"text":"rm -rf /"}})");
  h.scheduler.advance(15s);
  Json result = Json::parse(ai("GET", "/v1/qmz/commands/" + shortcut.string()).body());
  EXPECT_EQ(result.at("status"), "rejected");
  EXPECT_EQ(result.at("error_code"), "approval_timeout");
  EXPECT_TRUE(h.executor->snapshot().empty());

  auto frames = socket->sent();
  // Exactly three frames arrive: connected, approvalRequired, then the timeout result carrying
  // approvalTimeout.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(decodeJson<AIEvent>(frames[0]).type, AIEventType(AIEventType::Type::connected));
  EXPECT_EQ(decodeJson<AIEvent>(frames[1]).type, AIEventType(AIEventType::Type::approvalRequired));
  EXPECT_EQ(decodeJson<AIEvent>(frames[2]).errorCode, CommandErrorCode(CommandErrorCode::Code::approvalTimeout));
}

TEST_F(AssistantRoutesTest, EventSocketWithWrongTokenIsClosedSilently) {
  auto socket = std::make_shared<FakeWebSocket>();
  Request upgrade("GET", "/v1/qmz/events", {{"x-qmz-local-token", "nope"}}, {}, "127.0.0.1");
  (*h.ai.matchWebSocket("/v1/qmz/events")->upgrade)(upgrade, socket);
  // A wrong token closes the socket with goingAway, sends no frame and registers no sink on the
  // hub.
  EXPECT_EQ(socket->closedWith(), closeCode::goingAway);
  EXPECT_TRUE(socket->sent().empty());
  EXPECT_EQ(h.hub->sinkCount(), 0u);
}

TEST_F(AssistantRoutesTest, PairingLink) {
  Response url = ai("GET", "/v1/qmz/pair/url");
  ASSERT_EQ(code(url.status()), 200);
  EXPECT_EQ(headerOf(url, "Content-Type"), "text/plain; charset=utf-8");
  const std::string code = h.pairing->oneTimeCode();
  // Items come in a fixed order: v, host, port, code, pin_sha256 and preferred_route, then the
  // optional lan_host and hardware_id from the harness inventory.
  EXPECT_EQ(url.body(), "quillmere://pair?v=1&host=192.168.1.20&port=47910&code=" + code + "&pin_sha256=" +
                            testing::kPin + "&preferred_route=lan&lan_host=192.168.1.20&hardware_id=HW-ID-1");

  Response png = ai("GET", "/v1/qmz/pair/qr.png");
  ASSERT_EQ(qmz::code(png.status()), 200);
  EXPECT_EQ(headerOf(png, "Content-Type"), "image/png");
  // The first eight bytes must be the standard PNG signature.
  EXPECT_EQ(png.body().substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

  h.inventory.reset();  // loopback only
  for (const char* path : {"/v1/qmz/pair/url", "/v1/qmz/pair/qr.png"}) {
    Response none = ai("GET", path);
    EXPECT_EQ(qmz::code(none.status()), 500);
    EXPECT_EQ(reasonOf(none), "no non-loopback IPv4 address found");
  }
}

TEST(PairingLinkText, ItemsInOrderAndEncoded) {
  NetworkInfo::PairingEndpointInventory minimal{"203.0.113.4", std::nullopt, std::nullopt, std::nullopt,
                                                PreferredRoute::automatic};
  // Absent optional items are left out entirely. The minimal inventory gives only the six fixed
  // items; the full one appends lan_host, tailscale_host, tailscale_hostname and hardware_id in
  // that order.
  EXPECT_EQ(PairingLink::make(minimal, 47910, "012345", "ab", std::nullopt),
            "quillmere://pair?v=1&host=203.0.113.4&port=47910&code=012345&pin_sha256=ab&preferred_route=automatic");
  NetworkInfo::PairingEndpointInventory full{"10.0.0.5", "10.0.0.5", "100.100.1.2", "box.tail-net.ts.net",
                                             PreferredRoute::lan};
  EXPECT_EQ(PairingLink::make(full, 1, "999999", "cd", "A-B"),
            "quillmere://pair?v=1&host=10.0.0.5&port=1&code=999999&pin_sha256=cd&preferred_route=lan"
            "&lan_host=10.0.0.5&tailscale_host=100.100.1.2&tailscale_hostname=box.tail-net.ts.net&hardware_id=A-B");
  // Space, &, = and / are percent-encoded, as are both UTF-8 bytes of é, while ~ is left as is.
  EXPECT_EQ(PairingLink::encodeQueryValue("a b&c=d/é~"), "a%20b%26c%3Dd%2F%C3%A9~");
}

}  // namespace
}  // namespace qmz
