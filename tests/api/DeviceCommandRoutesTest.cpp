// Device server, routes 6 to 14, through the router.

#include <gtest/gtest.h>

#include "ApiTestSupport.hpp"
#include "protocol/AssistantRecords.hpp"
#include "protocol/IsoDate.hpp"

namespace qmz {
namespace {

using namespace std::chrono_literals;
using testing::ApiHarness;
using testing::call;
using testing::FakeWebSocket;
using testing::headerOf;
using testing::reasonOf;

// The peer address the session is opened for and event-socket requests come from.
constexpr const char* kPeer = "192.168.1.50";

// The harness is declared before `session`, so it is fully built when the constructor opens the
// session on it.
class DeviceCommandRoutesTest : public ::testing::Test {
 protected:
  DeviceCommandRoutesTest() { session = h.hostState->openSession(3600, kPeer); }

  HeaderList withSession(HeaderList more = {{"Content-Type", "application/json"}}) {
    more.emplace_back("x-session-id", session.id.string());
    return more;
  }
  Response post(const std::string& path, const std::string& body) {
    return call(h.lan, "POST", path, withSession(), body);
  }
  Response get(const std::string& target) { return call(h.lan, "GET", target, withSession({})); }

  /// An event socket opened through the device route.
  std::shared_ptr<FakeWebSocket> openEvents(HeaderList headers) {
    // Matches the event route on the device router and calls its upgrade handler directly; the
    // returned socket records the frames sent and the close code.
    auto socket = std::make_shared<FakeWebSocket>();
    auto match = h.lan.matchWebSocket("/v1/qmz/events");
    EXPECT_TRUE(match && match->upgrade);
    Request request("GET", "/v1/qmz/events", std::move(headers), {}, kPeer);
    (*match->upgrade)(request, socket);
    return socket;
  }

  /// An assistant's dangerous command waiting for approval.
  Uuid pendingAssistantShortcut() {
    // Sent through the assistant router with the local token; the test expects this shortcut to
    // come back marked dangerous and pending approval.
    Response response = call(h.ai, "POST", "/v1/qmz/commands",
                             {{"Content-Type", "application/json"}, {"x-qmz-local-token", testing::kLocalToken}},
                             R"({"kind":"shortcut","args":{"combo":"ctrl+c"}})");
    EXPECT_EQ(code(response.status()), 200) << response.body();
    // The answer's `id` is parsed as a Uuid; a missing or invalid id stops the test here.
    return *Uuid::parse(Json::parse(response.body()).at("id").get<std::string>());
  }

  ApiHarness h;
  HostSession session;
};

TEST_F(DeviceCommandRoutesTest, CommandsAreValidatedQueuedAndReportedOnTheEventSocket) {
  auto events = openEvents(withSession({}));
  // An unknown kind is refused as a bad request.
  Response unknownKind = post("/v1/session/commands", R"({"kind":"teleport","args":{}})");
  EXPECT_EQ(code(unknownKind.status()), 400);
  Response badArgument = post("/v1/session/commands", R"({"kind":"pointer_move","args":{"x":"left","y":"1"}})");
  // Arguments that are not numbers fail later, with the generic 500 reason.
  EXPECT_EQ(code(badArgument.status()), 500);
  EXPECT_EQ(reasonOf(badArgument), "Something went wrong.");
  // Neither refused command reached the queue.
  EXPECT_EQ(h.queue->metrics().depth, 0);

  Response accepted = post("/v1/session/commands", R"({"kind":"pointer_move","args":{"x":"10","y":"20"}})");
  ASSERT_EQ(code(accepted.status()), 200) << accepted.body();
  Json body = Json::parse(accepted.body());
  EXPECT_EQ(body.at("status"), "queued");
  const std::string id = body.at("id");

  // Runs the queued command, which sends its result on the event socket.
  h.scheduler.runReady();
  auto executed = h.executor->snapshot();
  ASSERT_EQ(executed.size(), 1u);
  EXPECT_EQ(executed[0].id.string(), id);
  EXPECT_EQ(executed[0].source, CommandSource::human);
  // Commands from the device are recorded as human, priority 100, not dangerous.
  EXPECT_EQ(executed[0].priority, 100);
  EXPECT_FALSE(executed[0].dangerous);
  {
    std::lock_guard lock(h.audit->mutex);
    ASSERT_FALSE(h.audit->records.empty());
    EXPECT_EQ(h.audit->records.front().remoteAddress, kPeer);
  }
  auto frames = events->sent();
  // At least the connected frame first and the result frame last.
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(decodeJson<AIEvent>(frames[0]).type, AIEventType(AIEventType::Type::connected));
  AIEvent last = decodeJson<AIEvent>(frames.back());
  EXPECT_EQ(last.type, AIEventType(AIEventType::Type::commandResult));
  EXPECT_EQ(last.commandID->string(), id);
  EXPECT_EQ(last.status, CommandStatus::succeeded);
}

// Filling the queue to maxDepth; the next command is still answered 200, but with status failed.
TEST_F(DeviceCommandRoutesTest, AFullQueueAnswersFailed) {
  const std::string move = R"({"kind":"pointer_move","args":{"x":"1","y":"1"}})";
  for (std::size_t i = 0; i < CommandQueue::maxDepth; ++i) {
    ASSERT_EQ(Json::parse(post("/v1/session/commands", move).body()).at("status"), "queued");
  }
  Response refused = post("/v1/session/commands", move);
  EXPECT_EQ(code(refused.status()), 200);
  EXPECT_EQ(Json::parse(refused.body()).at("status"), "failed");
}

TEST_F(DeviceCommandRoutesTest, SnapshotQueryDefaultsAndPassThrough) {
  h.capture->frame = SnapshotFrame{{0xFF, 0xD8, 0xFF, 0xD9}, SnapshotMeta{}};
  struct Case {
    std::string query;
    std::int64_t width;
    std::int64_t quality;
  };
  // Empty or non-numeric values fall back to 1920 and 85; a leading plus, also as %2B, is
  // accepted; -5 and 0 pass unchanged; exponents, "+-1" and overflow fall back; with a duplicate
  // key the first value wins.
  const Case cases[] = {
      {"", 1920, 85},
      {"?width=abc&quality=", 1920, 85},
      {"?width=-5&quality=+7", -5, 7},
      {"?width=%2B640&quality=0", 640, 0},
      {"?width=1e3&quality=+-1", 1920, 85},
      {"?width=99999999999999999999", 1920, 85},
      {"?width=12&width=13", 12, 85},
  };
  for (const auto& c : cases) {
    Response response = get("/v1/session/snapshot.jpg" + c.query);
    ASSERT_EQ(code(response.status()), 200) << c.query;
    ASSERT_FALSE(h.capture->calls.empty());
    EXPECT_EQ(h.capture->calls.back().width, c.width) << c.query;
    EXPECT_EQ(h.capture->calls.back().quality, c.quality) << c.query;
  }
}

TEST_F(DeviceCommandRoutesTest, SnapshotFollowsTheCaptureTarget) {
  h.capture->frame.data = {0xFF, 0xD8, 0xFF, 0xD9};
  // Window 77 starts at x = 1500, which the cases expect on display 2.
  h.windowBounds->windows[77] = {1500, 100, 400, 300};
  struct Case {
    bool peer;
    CaptureTarget target;
    std::uint32_t displayID;
  };
  const Case cases[] = {
      {false, CaptureTarget::window(77), 1},  // no peer: the main display
      {true, CaptureTarget::display(), 1},
      {true, CaptureTarget::specificDisplay(9), 9},
      {true, CaptureTarget::window(77), 2},  // the display the window lies on
      {true, CaptureTarget::window(78), 1},  // bounds unknown: the main display
  };
  for (const auto& c : cases) {
    h.rtc->hasPeer = c.peer;
    h.rtc->target = c.target;
    ASSERT_EQ(code(get("/v1/session/snapshot.jpg").status()), 200);
    // Without a peer the snapshot always takes the whole display.
    EXPECT_EQ(h.capture->calls.back().target, c.peer ? c.target : CaptureTarget::display());
    EXPECT_EQ(h.capture->calls.back().displayID, c.displayID);
  }
  // Capture failure answers 500 with the generic reason.
  h.capture->fail = true;
  Response failed = get("/v1/session/snapshot.jpg");
  EXPECT_EQ(code(failed.status()), 500);
  EXPECT_EQ(reasonOf(failed), "Something went wrong.");
}

TEST_F(DeviceCommandRoutesTest, ApprovalsAndDecisions) {
  Response empty = get("/v1/session/approvals");
  // An empty approval list is exactly "[]".
  EXPECT_EQ(empty.body(), "[]");

  const Uuid pending = pendingAssistantShortcut();
  Json list = Json::parse(get("/v1/session/approvals").body());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("id"), pending.string());
  EXPECT_EQ(list[0].at("source"), "ai");
  EXPECT_EQ(list[0].at("dangerous"), true);

  // "123" is not a Uuid, so it is refused before any lookup.
  Response notUuid = post("/v1/qmz/commands/123/approve", "");
  EXPECT_EQ(code(notUuid.status()), 400);
  EXPECT_EQ(reasonOf(notUuid), "id must be uuid");
  Response unknown = post("/v1/qmz/commands/" + Uuid::random().string() + "/reject", "");
  EXPECT_EQ(code(unknown.status()), 404);
  EXPECT_EQ(reasonOf(unknown), "command not found");

  // The device approves the assistant's command (lower-case id), which runs.
  Response approved = post("/v1/qmz/commands/" + pending.lowercased() + "/approve", "");
  ASSERT_EQ(code(approved.status()), 200) << approved.body();
  EXPECT_EQ(Json::parse(approved.body()).at("status"), "queued");
  // Advancing the clock lets the approved command run.
  h.scheduler.advance(1s);
  ASSERT_EQ(h.executor->snapshot().size(), 1u);
  // Deciding again changes nothing and answers the recorded result.
  Response again = post("/v1/qmz/commands/" + pending.string() + "/reject", "");
  EXPECT_EQ(code(again.status()), 200);
  EXPECT_EQ(Json::parse(again.body()).at("status"), "succeeded");

  const Uuid second = pendingAssistantShortcut();
  Response rejected = post("/v1/qmz/commands/" + second.string() + "/reject", "");
  EXPECT_EQ(Json::parse(rejected.body()).at("status"), "rejected");
  // Rejection records `rejected_by_user` as the error code.
  EXPECT_EQ(Json::parse(rejected.body()).at("error_code"), "rejected_by_user");
  std::lock_guard lock(h.audit->mutex);
  EXPECT_EQ(h.audit->records.back().remoteAddress, kPeer);
}

TEST_F(DeviceCommandRoutesTest, EventSocketWithoutSessionIsClosedSilently) {
  // No session header and an unknown session id are treated the same.
  for (HeaderList headers : {HeaderList{}, HeaderList{{"x-session-id", Uuid::random().string()}}}) {
    auto socket = openEvents(headers);
    // Closed with going-away and no connected frame; the hub keeps no sink.
    EXPECT_EQ(socket->closedWith(), closeCode::goingAway);
    EXPECT_TRUE(socket->sent().empty());
  }
  EXPECT_EQ(h.hub->sinkCount(), 0u);
}

// A device's event socket lasts only as long as the session it was opened
// under, however that session ends.
TEST_F(DeviceCommandRoutesTest, EventSocketEndsWithItsSession) {
  const std::string someEvent = R"({"kind":"pointer_move","args":{"x":"1","y":"1"}})";
  enum class End { replaced, closed, expired };
  for (End end : {End::replaced, End::closed, End::expired}) {
    // A fresh session for each way of ending.
    session = h.hostState->openSession(3600, kPeer);
    auto socket = openEvents(withSession({}));
    // Only the connected frame so far.
    ASSERT_EQ(socket->sent().size(), 1u);
    ASSERT_FALSE(socket->closedWith());
    switch (end) {
      // Opening a session for another peer replaces the current one.
      case End::replaced: h.hostState->openSession(3600, "192.168.1.77"); break;
      case End::closed: h.hostState->closeSession(); break;
      // Exactly the session's 3600 s lifetime; nothing has checked for expiry yet, so the
      // broadcast must notice it.
      case End::expired: h.clock.advance(3600s); break;  // noticed by nobody yet
    }
    // Nothing more reaches it, and it is closed by now at the latest.
    h.hub->broadcast(AIEvent{AIEventType::Type::humanInstruction, Uuid::random(), CommandStatus::succeeded,
                             std::nullopt, "secret text", std::nullopt, h.clock.now()});
    EXPECT_EQ(socket->closedWith(), closeCode::goingAway);
    // The broadcast text never reached the socket.
    EXPECT_EQ(socket->sent().size(), 1u);
  }
  EXPECT_EQ(h.hub->sinkCount(), 0u);
}

TEST_F(DeviceCommandRoutesTest, WebRTCSignalling) {
  // A candidate before any offer is kept, then applied with the offer.
  Response candidate = post("/v1/webrtc/candidate", R"({"candidate":"c1","sdp_mline_index":0})");
  EXPECT_EQ(code(candidate.status()), 200);
  EXPECT_TRUE(candidate.body().empty());

  // Renegotiation needs an established offer first.
  Response early = post("/v1/webrtc/renegotiate", R"({"offer_sdp":"o"})");
  EXPECT_EQ(code(early.status()), 409);
  EXPECT_EQ(reasonOf(early), "webrtc session has not been established yet");

  Response offer = post("/v1/webrtc/offer", R"({"sdp":"v=0","type":"offer"})");
  ASSERT_EQ(code(offer.status()), 200) << offer.body();
  EXPECT_EQ(Json::parse(offer.body()), Json::parse(R"({"sdp":"answer-to:v=0","type":"answer"})"));
  // The early candidate is applied with the offer.
  EXPECT_EQ(h.rtc->appliedCandidates, std::vector<std::string>{"c1"});
  EXPECT_EQ(h.rtc->routes.back(), PreferredRoute::lan);

  Response renegotiated = post("/v1/webrtc/renegotiate", R"({"offer_sdp":"o2"})");
  EXPECT_EQ(Json::parse(renegotiated.body()), Json::parse(R"({"answer_sdp":"re-answer-to:o2"})"));

  // Both routes refuse while another offer is being processed.
  h.rtc->offerInProgress = true;
  for (const char* path : {"/v1/webrtc/offer", "/v1/webrtc/renegotiate"}) {
    Response busy = post(path, R"({"sdp":"v=0","type":"offer","offer_sdp":"o"})");
    EXPECT_EQ(code(busy.status()), 409);
    EXPECT_EQ(reasonOf(busy), "webrtc offer is already being processed");
  }
  h.rtc->offerInProgress = false;
  h.rtc->failNextOffer = true;
  EXPECT_EQ(code(post("/v1/webrtc/offer", R"({"sdp":"v=0","type":"offer"})").status()), 500);
  // An offer without `sdp` is a bad request.
  EXPECT_EQ(code(post("/v1/webrtc/offer", R"({"type":"offer"})").status()), 400);
}

// The stream is bound to the session it was offered under; a session that
// ends while its offer is answered leaves no stream behind.
TEST_F(DeviceCommandRoutesTest, AnOfferWhoseSessionEndsMeanwhileIsRefusedAndItsStreamEnded) {
  ASSERT_EQ(code(post("/v1/webrtc/offer", R"({"sdp":"v=0","type":"offer"})").status()), 200);
  // The stream belongs to the session the offer came under.
  EXPECT_EQ(h.rtc->peerSession, session.id);

  // Opening a session for another peer during the offer replaces the session that sent it.
  h.rtc->duringNextOffer = [&] { h.hostState->openSession(3600, "192.168.1.51"); };
  Response offer = post("/v1/webrtc/offer", R"({"sdp":"v=0","type":"offer"})");
  EXPECT_EQ(code(offer.status()), 401);
  EXPECT_EQ(reasonOf(offer), "x-session-id is required and must be active");
  // The stream bound to the replaced session is ended and no peer remains.
  EXPECT_EQ(h.rtc->endedSessions, std::vector<Uuid>{session.id});
  EXPECT_FALSE(h.rtc->hasPeer);
}

TEST(PeerRoute, ClassifiesThePeerThenForwardedThenHint) {
  struct Case {
    std::optional<std::string> peer;
    HeaderList headers;
    PreferredRoute expected;
  };
  // IPv4-mapped addresses count in either case; a private peer wins over X-Forwarded-For; with a
  // public peer the first non-empty forwarded entry decides; the hint is trimmed and
  // case-insensitive; anything else, or a malformed mapped address, gives the tailscale route.
  const Case cases[] = {
      {"::ffff:192.168.1.5", {}, PreferredRoute::lan},
      {"::FFFF:10.1.2.3", {}, PreferredRoute::lan},
      {"100.100.1.2", {}, PreferredRoute::tailscale},
      {"172.16.0.1", {}, PreferredRoute::lan},
      {"203.0.113.5", {{"X-Forwarded-For", "10.0.0.7, 203.0.113.9"}}, PreferredRoute::lan},
      {"203.0.113.5", {{"x-forwarded-for", ",, \t100.64.0.1 ,10.0.0.1"}}, PreferredRoute::tailscale},
      {"192.168.1.5", {{"X-Forwarded-For", "100.64.0.1"}}, PreferredRoute::lan},  // the peer wins
      {std::nullopt, {{"X-Client-Network-Hint", " \tLAN "}}, PreferredRoute::lan},
      {"203.0.113.5", {{"X-Forwarded-For", "203.0.113.9"}, {"X-Client-Network-Hint", "lan"}}, PreferredRoute::lan},
      {std::nullopt, {{"X-Client-Network-Hint", "wifi"}}, PreferredRoute::tailscale},
      {"203.0.113.5", {}, PreferredRoute::tailscale},
      {"::ffff:1.2.3", {}, PreferredRoute::tailscale},
  };
  for (const auto& c : cases) {
    Request request("POST", "/v1/webrtc/offer", c.headers, {}, c.peer);
    EXPECT_EQ(ApiServers::resolvePeerRoute(request), c.expected) << c.peer.value_or("(none)");
  }
}

TEST(SnapshotAnswer, HeadersInTheirFixedOrder) {
  // The meta's fields start with capture time, picture size, display origin, display size and
  // scale; the four window fields are empty.
  SnapshotMeta meta{*parseIso8601("2025-03-01T09:05:07Z"), 960, 540, -1920, 0, 1920, 1080, 2.0,
                    std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  Response display = ApiServers::snapshotResponse(SnapshotFrame{{0xFF, 0xD8}, meta});
  // Header order is fixed; the scale always shows a decimal, so 2 is written "2.0".
  const HeaderList expected{{"Content-Type", "image/jpeg"},      {"x-captured-at", "2025-03-01T09:05:07Z"},
                            {"x-width", "960"},                  {"x-height", "540"},
                            {"x-display-origin-x", "-1920"},     {"x-display-origin-y", "0"},
                            {"x-display-width", "1920"},         {"x-display-height", "1080"},
                            {"x-display-scale", "2.0"}};
  EXPECT_EQ(display.headers(), expected);
  EXPECT_EQ(display.body(), std::string("\xFF\xD8", 2));

  meta.displayScale = 1.5;
  meta.windowOriginX = 10;
  meta.windowOriginY = 20;
  meta.windowWidth = 300;
  meta.windowHeight = 200;
  Response window = ApiServers::snapshotResponse(SnapshotFrame{{}, meta});
  EXPECT_EQ(headerOf(window, "x-display-scale"), "1.5");
  // The four window fields add four headers after the nine display ones: origin-x at index 9
  // through height at index 12.
  ASSERT_EQ(window.headers().size(), 13u);
  EXPECT_EQ(window.headers()[9], (std::pair<std::string, std::string>{"x-window-origin-x", "10"}));
  EXPECT_EQ(window.headers()[12], (std::pair<std::string, std::string>{"x-window-height", "200"}));
}

}  // namespace
}  // namespace qmz
