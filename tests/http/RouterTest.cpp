/*
 * Builds routers from makeRouter or ad hoc, drives them through call(), which wraps a method,
 * target, headers and body into a Request and hands it to Router::handle without a network, and
 * checks the Response. The tests cover four things: failures becoming JSON error bodies with fixed
 * reasons, records and lists encoded as JSON, path parameters, query items and headers read from a
 * Request, and exception text escaped before it reaches stderr.
 */
#include "http/Router.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "protocol/IsoDate.hpp"

namespace qmz {
namespace {

// The record the echo and list routes decode and encode. The list test expects an empty `at` to be
// left out of the JSON, and the echo test expects unknown keys such as "x" to be dropped.
struct Echo {
  std::string name;
  std::optional<Date> at;
  static Echo fromJson(const JsonObjectReader& r) {
    return {r.required<std::string>("name"), r.optional<Date>("at")};
  }
  void toJson(JsonObjectWriter& w) const {
    w.put("name", name);
    w.put("at", at);
  }
};

// One route per behaviour under test: a bare status, an echoed body, a list, a path parameter, a
// thrown HTTP error, a plain exception, a handler that returns nothing, and a WebSocket route.
Router makeRouter() {
  Router router;
  router.get("/v1/health", [](const Request&) { return HttpStatus::ok; });
  router.post("/v1/echo", [](const Request& r) { return r.decodeBody<Echo>(); });
  router.get("/v1/list", [](const Request&) {
    return std::vector<Echo>{{"a", std::nullopt}, {"b", parseIso8601("2025-03-01T09:05:07Z")}};
  });
  router.post("/v1/qmz/commands/:id/approve", [](const Request& r) {
    return Response(HttpStatus::ok, "text/plain", *r.pathParameter("id"));
  });
  // The third argument, "offer_in_progress", is checked at the end of FailuresBecomeTheErrorBody
  // to stay out of the body.
  router.post("/v1/offer", [](const Request&) -> Response {
    throwError(HttpStatus::conflict, "webrtc offer is already being processed", "offer_in_progress");
  });
  router.post("/v1/boom", [](const Request&) -> Response {
    throw std::runtime_error("disk on fire");
  });
  router.get("/v1/nothing", [](const Request&) {});
  router.webSocket("/v1/qmz/events", [](const Request&, const std::shared_ptr<WebSocket>&) {});
  return router;
}

// The default header makes bodies decode as JSON. Passing an explicit empty list sends no content
// type, which the 415 case relies on.
Response call(const Router& router, std::string method, std::string target, std::string body = {},
              HeaderList headers = {{"Content-Type", "application/json"}}) {
  Request request(std::move(method), std::move(target), std::move(headers), std::move(body));
  return router.handle(request);
}

// Returns "" when there is no Content-Type. The bare-status test instead checks that the header
// list is empty.
std::string contentType(const Response& r) {
  for (const auto& [name, value] : r.headers()) {
    if (name == "Content-Type") return value;
  }
  return "";
}

TEST(Router, FailuresBecomeTheErrorBody) {
  Router router = makeRouter();
  struct Case {
    std::string method, target, body;
    HeaderList headers;
    int status;
    std::string reason;
  };
  // A lowercase header name with a charset parameter still counts as JSON, whereas the
  // "Text/Plain" case shows the reason naming the type as sent, without its parameters.
  const HeaderList json{{"content-type", "application/json; charset=utf-8"}};
  const Case cases[] = {
      {"GET", "/v1/unknown", "", {}, 404, "Not Found"},
      {"GET", "/v1/echo", "", {}, 404, "Not Found"},      // only POST exists
      {"GET", "/V1/health", "", {}, 404, "Not Found"},    // case-sensitive
      {"GET", "/v1/qmz/events", "", {}, 404, "Not Found"},  // WebSocket route without upgrade
      {"POST", "/v1/echo", R"({"name":"a"})", {}, 415, "Can't decode data without a content type"},
      {"POST", "/v1/echo", "name=a", {{"Content-Type", "application/x-www-form-urlencoded"}}, 415,
       "Support for reading media type 'application/x-www-form-urlencoded' has not been configured."},
      {"POST", "/v1/echo", "x", {{"Content-Type", "Text/Plain; charset=utf-8"}}, 415,
       "Support for reading media type 'Text/Plain' has not been configured."},
      {"POST", "/v1/echo", "{}", json, 400,
       "No such key 'name' at path ''. No value associated with key \"name\"."},
      {"POST", "/v1/echo", R"({"name":1})", json, 400,
       "Value was not of type 'String' at path 'name'. Expected to decode String but found a "
       "number instead."},
      {"POST", "/v1/echo", R"({"name":null})", json, 400,
       "No value found (expected type 'String') at path 'name'. Expected String value but found "
       "null instead."},
      {"POST", "/v1/offer", "", {}, 409, "webrtc offer is already being processed"},
      {"POST", "/v1/boom", "", {}, 500, "Something went wrong."},
  };
  // The whole body must equal Json's own dump of {"error":true,"reason":...}, so key order and
  // escaping must match exactly.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    Response r = call(router, c.method, c.target, c.body, c.headers);
    EXPECT_EQ(code(r.status()), c.status);
    EXPECT_EQ(contentType(r), "application/json; charset=utf-8");
    Json expected = Json::object();
    expected["error"] = true;
    expected["reason"] = c.reason;
    EXPECT_EQ(r.body(), expected.dump());
  }
  // The identifier never reaches the client.
  EXPECT_EQ(call(router, "POST", "/v1/offer").body(),
            R"({"error":true,"reason":"webrtc offer is already being processed"})");
}

// Malformed JSON and a date with fractional seconds both give a "Data corrupted" reason with the
// failing path. Only that prefix is checked.
TEST(Router, DecodingReasonsForCorruptData) {
  Router router = makeRouter();
  const HeaderList json{{"Content-Type", "application/json"}};
  Response notJson = call(router, "POST", "/v1/echo", "{oops", json);
  EXPECT_EQ(code(notJson.status()), 400);
  EXPECT_NE(notJson.body().find(R"("reason":"Data corrupted at path ''.)"), std::string::npos)
      << notJson.body();
  Response badDate = call(router, "POST", "/v1/echo", R"({"name":"a","at":"2025-03-01T09:05:07.5Z"})",
                          json);
  EXPECT_EQ(code(badDate.status()), 400);
  EXPECT_NE(badDate.body().find(R"("reason":"Data corrupted at path 'at'.)"), std::string::npos)
      << badDate.body();
}

TEST(Router, AnswersRecordsListsAndBareStatuses) {
  Router router = makeRouter();
  Response echo = call(router, "POST", "/v1/echo", R"({"name":"z","at":"2025-03-01T09:05:07Z","x":1})");
  EXPECT_EQ(code(echo.status()), 200);
  EXPECT_EQ(contentType(echo), "application/json; charset=utf-8");
  EXPECT_EQ(echo.body(), R"({"name":"z","at":"2025-03-01T09:05:07Z"})");
  Response list = call(router, "GET", "/v1/list");
  EXPECT_EQ(list.body(), R"([{"name":"a"},{"name":"b","at":"2025-03-01T09:05:07Z"}])");
  // A trailing slash still matches "/v1/health". A handler returning void answers 200 with no body
  // and no headers.
  for (const char* path : {"/v1/health", "/v1/health/", "/v1/nothing"}) {
    Response bare = call(router, "GET", path);
    EXPECT_EQ(code(bare.status()), 200);
    EXPECT_TRUE(bare.body().empty());
    EXPECT_TRUE(bare.headers().empty());
  }
}

TEST(Router, PathParametersQueryItemsAndHeaders) {
  Router router = makeRouter();
  // The path parameter is percent-decoded: "%2D" becomes "-". A target missing the parameter's
  // segment matches no route and gets 404.
  Response r = call(router, "POST", "/v1/qmz/commands/ab%2Dcd/approve");
  EXPECT_EQ(r.body(), "ab-cd");
  EXPECT_EQ(code(call(router, "POST", "/v1/qmz/commands/approve").status()), 404);

  // Query items: the first value wins, and an empty value or a bare key both read as "". In
  // "a%20b+c" only the escape is decoded, so "+" stays literal. Header lookup ignores case and
  // also takes the first value.
  Request q("GET", "/v1/snap?width=abc&width=5&quality=&local_token=a%20b+c&flag",
            {{"X-Session-Id", "first"}, {"x-session-id", "second"}, {"x-empty", ""}});
  EXPECT_EQ(q.query("width"), "abc");  // first value wins
  EXPECT_EQ(q.query("quality"), "");
  EXPECT_EQ(q.query("local_token"), "a b+c");
  EXPECT_EQ(q.query("flag"), "");
  EXPECT_FALSE(q.query("missing").has_value());
  EXPECT_EQ(q.path(), "/v1/snap");
  EXPECT_EQ(q.header("X-SESSION-ID"), "first");
  EXPECT_EQ(q.header("x-empty"), "");
  EXPECT_FALSE(q.header("x-none").has_value());
  EXPECT_FALSE(q.isCancelled());
}

// The path parameter decodes to a newline, a carriage return and an escape character that end up
// in the exception message. The captured log must be one line holding them as \n, \r and \x1b.
TEST(Router, LoggedValuesCannotForgeLogLines) {
  Router router;
  router.get("/v1/items/:id", [](const Request& r) -> Response {
    throw std::runtime_error("no item " + *r.pathParameter("id"));
  });
  ::testing::internal::CaptureStderr();
  Response response = call(router, "GET", "/v1/items/7%0A%5BTLS%5D%20forged%0D%1B%5B2J");
  std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code(response.status()), 500);
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.find('\n'), logged.size() - 1) << logged;  // one line
  EXPECT_EQ(logged.find('\r'), std::string::npos) << logged;
  EXPECT_EQ(logged.find('\x1B'), std::string::npos) << logged;
  EXPECT_NE(logged.find("no item 7\\n[TLS] forged\\r\\x1b[2J"), std::string::npos) << logged;
}

}  // namespace
}  // namespace qmz
