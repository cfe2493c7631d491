/*
 * Runs real HttpServer instances on loopback against command-line clients (curl, openssl s_client,
 * a Python WebSocket script) and hand-written raw sockets, checking status codes, bodies, header
 * order, pipelining order, WebSocket frames and close codes, cancellation, deferred answers and
 * shutdown. The ServerTest fixture starts a plain and a TLS server from separate makeRouter calls
 * that all capture one Shared object. Handlers record events in Shared under its mutex and notify
 * its condition variable, and tests block on waitFor until the event they need has happened.
 * Deferred answers flow the other way: handlers park Request::LaterAnswer objects in
 * Shared::later, and tests take them out and call or drop them. The loopback-only and setup tests
 * build their own servers.
 */
#include "http/HttpServer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "ServerTestSupport.hpp"

namespace qmz {
namespace {

using namespace std::chrono_literals;
using testing::CommandResult;
using testing::RawClient;
using testing::TestCertificates;
using testing::runCommand;

// Body type of the echo route: decoding needs a "name" string and encoding writes that same field
// back, so the tests expect a well-formed request body to come back as the response body.
struct Echo {
  std::string name;
  // A body without "name" fails here, and the failure table expects that failure as a 400 whose
  // reason names the key.
  static Echo fromJson(const JsonObjectReader& r) { return {r.required<std::string>("name")}; }
  void toJson(JsonObjectWriter& w) const { w.put("name", name); }
};

/// What the routes of the test server share with the test.
struct Shared {
  // Guards every field below; writers release it and then notify `changed`, so waitFor re-checks
  // its predicate after each update.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::shared_ptr<WebSocket>> sockets;
  // Set by /v1/wait when its loop ends: true only if the request was cancelled rather than timed
  // out.
  bool waitCancelled = false;
  // Set when /v1/wait begins, so tests disconnect or stop the server only once a worker is really
  // busy with the request.
  bool waitStarted = false;
  // Answers the test gives, by the request's "client" query item: the
  // handlers run on several workers, so their order is not the clients'.
  std::map<std::string, Request::LaterAnswer> later;

  // Returns the predicate's final value after it holds or 120 s pass; the predicate runs with the
  // mutex held, so it may read the fields directly.
  template <class P>
  bool waitFor(P predicate) {
    // Generous: the WebSocket client is a Python program, which alone can
    // take many seconds to start on a loaded machine.
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 120s, predicate);
  }
};

// Each call builds a fresh Router, so the plain, TLS and rebuilt servers get separate routes, but
// all share one Shared and report into the same place.
Router makeRouter(const std::shared_ptr<Shared>& shared) {
  Router router;
  router.get("/v1/health", [](const Request&) { return HttpStatus::ok; });
  // Returning the decoded Echo lets the router encode it back as JSON; decode failures become the
  // 415 and 400 rows of the failure table.
  router.post("/v1/echo", [](const Request& r) { return r.decodeBody<Echo>(); });
  router.get("/v1/peer", [](const Request& r) {
    // value_or keeps the route answering when no peer address is known; over loopback the test
    // expects 127.0.0.1.
    return Response(HttpStatus::ok, "text/plain", r.peerAddress().value_or("none"));
  });
  router.post("/v1/offer", [](const Request&) -> Response {
    // The failure table expects status 409 with this message as the reason; the third argument
    // does not show up in the expected body.
    throwError(HttpStatus::conflict, "webrtc offer is already being processed", "offer_in_progress");
  });
  // A plain exception: the failure table expects a generic 500 reading "Something went wrong.",
  // never this message.
  router.post("/v1/boom", [](const Request&) -> Response { throw std::runtime_error("disk on fire"); });
  router.get("/v1/snapshot.jpg", [](const Request&) {
    // The body is built with an explicit length of 4, which the test expects as Content-Length: 4,
    // and the two route headers are expected in the order they are added.
    return Response(HttpStatus::ok, "image/jpeg", std::string("\xFF\xD8\xFF\xD9", 4))
        .header("x-width", "640")
        .header("x-display-scale", "2.0");
  });
  // Holds its worker for up to 10 s, polling isCancelled every 5 ms, so tests can see whether a
  // disconnect or a stop reached a running handler.
  router.get("/v1/wait", [shared](const Request& r) {
    {
      std::lock_guard lock(shared->mutex);
      shared->waitStarted = true;
    }
    shared->changed.notify_all();
    // The 10 s cap keeps a missed cancellation from holding a worker forever; in that case
    // waitCancelled ends up false.
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!r.isCancelled() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);  // polls the flag the server sets
    }
    {
      std::lock_guard lock(shared->mutex);
      shared->waitCancelled = r.isCancelled();
    }
    shared->changed.notify_all();
    return HttpStatus::ok;
  });
  // Parks the answer in Shared::later and returns at once, so the worker is free while the client
  // still waits for whatever the test passes to the answer.
  router.get("/v1/later", [shared](const Request& r) {
    Request::LaterAnswer answer = r.answerLater();
    {
      std::lock_guard lock(shared->mutex);
      // Keyed by the "client" query item, or the empty string when it is missing, so a test can
      // pick out the answer of one particular request.
      shared->later.emplace(r.query("client").value_or(""), std::move(answer));
    }
    shared->changed.notify_all();
    return HttpStatus::ok;  // not the answer
  });
  // Calls the answer while the handler is still running, checking that an answer given before
  // return beats the returned status and keeps pipelined requests in order.
  router.get("/v1/later-at-once", [](const Request& r) {
    // Answered before the handler returns, from its own worker.
    r.answerLater()(Response(HttpStatus::ok, "text/plain", "at once"));
    return HttpStatus::ok;  // not the answer
  });
  // Each upgraded socket gets a greeting frame first, which raw clients read as 22 bytes, and is
  // then stored in Shared::sockets so tests can push frames to it or watch it close.
  router.webSocket("/v1/qmz/events", [shared](const Request&, const std::shared_ptr<WebSocket>& s) {
    s->sendText(R"({"type":"connected"})");
    {
      std::lock_guard lock(shared->mutex);
      shared->sockets.push_back(s);
    }
    shared->changed.notify_all();
  });
  return router;
}

class ServerTest : public ::testing::Test {
 protected:
  // Both servers get the same options apart from the TLS context; tests read each port back
  // through port(), and grace is shortened by the stop test.
  void startServers(std::chrono::milliseconds grace = 2000ms) {
    HttpServerOptions plain;
    plain.shutdownGrace = grace;
    // Four workers, fewer than the six parked requests in
    // RequestsAnsweredLaterHoldNoWorkerAndGetTheirOwnAnswer, so that test can tell whether parked
    // requests tie up workers.
    plain.workerThreads = 4;
    plainServer_ = std::make_unique<HttpServer>(plain, makeRouter(shared_));
    plainServer_->start();
    // Copied from the plain options so the TLS server gets the same grace and worker count.
    HttpServerOptions tls = plain;
    tls.tls = TestCertificates::shared().context();
    tlsServer_ = std::make_unique<HttpServer>(tls, makeRouter(shared_));
    tlsServer_->start();
  }

  std::string http(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(plainServer_->port()) + path;
  }
  std::string https(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(tlsServer_->port()) + path;
  }
  // The trailing space lets callers append options or a URL directly; --cacert trusts the test
  // root so verification passes, and --max-time bounds a hung request to 10 s.
  std::string curlTls() const {
    return "curl -sS --max-time 10 --cacert " + TestCertificates::shared().rootPem.string() + " ";
  }

  void TearDown() override {
    plainServer_.reset();
    tlsServer_.reset();
    // The routes hold `shared_` and each socket holds its server's routes.
    std::lock_guard lock(shared_->mutex);
    // Releasing the stored sockets after the servers are gone lets the routes and this Shared
    // object be freed.
    shared_->sockets.clear();
  }

  // Created per test; every router made from it holds another reference, so it outlives the
  // servers until TearDown.
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::unique_ptr<HttpServer> plainServer_;
  std::unique_ptr<HttpServer> tlsServer_;
};

TEST_F(ServerTest, CurlTalksHttpsWithTheRootAsCaAndPlainHttp) {
  startServers();
  // -w appends status and content type after the echoed body, so one string checks the body, the
  // code and the charset added to the JSON type.
  CommandResult echo = runCommand(curlTls() + "-H 'Content-Type: application/json' -d '{\"name\":\"tls\"}' -w ' %{http_code} %{content_type}' " + https("/v1/echo"));
  EXPECT_EQ(echo.exitCode, 0);
  EXPECT_EQ(echo.output, R"({"name":"tls"} 200 application/json; charset=utf-8)");

  // Two requests on one connection: the second needs no new connect.
  CommandResult twice = runCommand(curlTls() + "-o /dev/null -o /dev/null -w '%{http_code}/%{num_connects} ' " +
                                   https("/v1/health") + " " + https("/v1/health"));
  // num_connects is counted per transfer: 1 for the first request and 0 for the second, which
  // reused the connection.
  EXPECT_EQ(twice.output, "200/1 200/0 ");

  CommandResult peer = runCommand("curl -sS --max-time 10 " + http("/v1/peer"));
  EXPECT_EQ(peer.output, "127.0.0.1");
  // HEAD gets the head of the 404 and no body, and the connection stays usable.
  CommandResult head = runCommand("curl -sS --max-time 10 -I -o /dev/null -w '%{http_code} ' " +
                                  http("/v1/peer") + " -o /dev/null " + http("/v1/peer"));
  // -I applies to both URLs, so both are HEAD requests to a GET-only route and each reports 404.
  EXPECT_EQ(head.output, "404 404 ");

  CommandResult snapshot = runCommand(curlTls() + "-D - -o /dev/null " + https("/v1/snapshot.jpg"));
  // -D - writes the headers to stdout while -o discards the body; the search pins the order
  // Content-Type, the two route headers, then Content-Length.
  EXPECT_NE(snapshot.output.find("HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nx-width: 640\r\n"
                                 "x-display-scale: 2.0\r\nContent-Length: 4\r\n"),
            std::string::npos)
      << snapshot.output;
}

TEST_F(ServerTest, FailureTableOverTheWire) {
  startServers();
  // A body of just over 20000 bytes, which both 413 rows expect to be refused; the second row
  // sends an empty Expect header, so curl sends no Expect: 100-continue.
  std::string big = (std::filesystem::path(TestCertificates::shared().folder) / "big.json").string();
  {
    std::ofstream out(big);
    out << "{\"name\":\"" << std::string(20000, 'a') << "\"}";
  }
  struct Case {
    std::string args;
    std::string expected;
  };
  const std::string json = "-H 'Content-Type: application/json' ";
  // Each args string ends with the path after its last space, with curl options before it; GET on
  // the POST-only echo route and a path differing only in case both expect 404.
  const Case cases[] = {
      {"/v1/unknown", R"(404 {"error":true,"reason":"Not Found"})"},
      {"/v1/echo", R"(404 {"error":true,"reason":"Not Found"})"},
      {"/V1/health", R"(404 {"error":true,"reason":"Not Found"})"},
      {"-X POST " + json + "--data-binary @" + big + " /v1/echo",
       R"(413 {"error":true,"reason":"Payload Too Large"})"},
      {"-H 'Expect:' " + json + "--data-binary @" + big + " /v1/echo",
       R"(413 {"error":true,"reason":"Payload Too Large"})"},
      {"-H 'Content-Type:' -d '{\"name\":\"a\"}' /v1/echo",
       R"(415 {"error":true,"reason":"Can't decode data without a content type"})"},
      {"-d 'name=a' /v1/echo",
       R"(415 {"error":true,"reason":"Support for reading media type 'application/x-www-form-urlencoded' has not been configured."})"},
      {json + "-d '{}' /v1/echo",
       R"(400 {"error":true,"reason":"No such key 'name' at path ''. No value associated with key \"name\"."})"},
      {"-X POST /v1/boom", R"(500 {"error":true,"reason":"Something went wrong."})"},
      {"-X POST /v1/offer",
       R"(409 {"error":true,"reason":"webrtc offer is already being processed"})"},
  };
  // Every row runs over plain HTTP and again over TLS and must give the same answer both times.
  for (bool tls : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.args);
      auto space = c.args.rfind(' ');
      std::string path = space == std::string::npos ? c.args : c.args.substr(space + 1);
      // Keeps the trailing space, so the URL can be appended directly.
      std::string options = space == std::string::npos ? "" : c.args.substr(0, space + 1);
      std::string url = tls ? https(path) : http(path);
      CommandResult r = runCommand((tls ? curlTls() : std::string("curl -sS --max-time 10 ")) +
                                   "-w '%{http_code} ' -o /dev/stderr " + options + url + " 2>&1");
      // The body went to stderr, which follows the status in the output.
      std::string status = r.output.substr(r.output.size() >= 4 ? r.output.size() - 4 : 0);
      std::string body = r.output.substr(0, r.output.size() - status.size());
      // Status first, then body, matching the layout of the expected strings.
      EXPECT_EQ(status + body, c.expected + "") << r.output;
      EXPECT_EQ(r.exitCode, 0) << r.output;
    }
  }
}

TEST_F(ServerTest, TlsBelowVersion12IsRefused) {
  startServers();
  std::string connect = "openssl s_client -connect 127.0.0.1:" + std::to_string(tlsServer_->port());
  // SECLEVEL=0 lets the client really offer TLS 1.1; the server must say no.
  CommandResult old = runCommand(connect + " -tls1_1 -cipher DEFAULT@SECLEVEL=0 </dev/null 2>&1");
  EXPECT_NE(old.exitCode, 0) << old.output;
  // Both the alert and the null cipher are required, so a handshake that completed and failed
  // later would not pass.
  EXPECT_NE(old.output.find("alert protocol version"), std::string::npos) << old.output;
  EXPECT_NE(old.output.find("Cipher is (NONE)"), std::string::npos) << old.output;
  // TLS 1.2 with the test root as CA must complete and verify, showing the refusal is about the
  // version and not a broken server.
  CommandResult current = runCommand(connect + " -tls1_2 -CAfile " +
                                     TestCertificates::shared().rootPem.string() +
                                     " </dev/null 2>&1");
  EXPECT_EQ(current.exitCode, 0) << current.output;
  EXPECT_NE(current.output.find("Verify return code: 0 (ok)"), std::string::npos) << current.output;
}

// Builds a shell command for the Python client, found under QMZ_SOURCE_DIR or else relative to the
// working directory; the root PEM lets it verify wss, and stderr joins the output so failures
// appear in comparisons.
std::string wsClient(const std::string& url, const std::string& mode) {
  const char* source = std::getenv("QMZ_SOURCE_DIR");
  std::string script = std::string(source ? source : ".") + "/tests/http/ws_client.py";
  // The distribution's interpreter, which has python3-websockets.
  return "/usr/bin/python3 " + script + " " + url + " " + TestCertificates::shared().rootPem.string() + " " +
         mode + " 2>&1";
}

TEST_F(ServerTest, WebSocketClientsReceivePushedFramesAndAreCutOffWhenTooBig) {
  startServers();
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    std::uint16_t port = tls ? tlsServer_->port() : plainServer_->port();
    std::string url = std::string(tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port) +
                      "/v1/qmz/events";
    // Counting sockets before the client starts lets the wait spot this run's socket, since the
    // first pass leaves its socket in the vector.
    std::size_t before;
    {
      std::lock_guard lock(shared_->mutex);
      before = shared_->sockets.size();
    }
    // Runs in the background because the client blocks until it has three frames, and two of them
    // are sent only after the server has registered the socket.
    auto client = std::async(std::launch::async, [&] { return runCommand(wsClient(url, "receive 3")); });
    ASSERT_TRUE(shared_->waitFor([&] { return shared_->sockets.size() > before; }));
    // The stored WebSocket is used through its EventSink base for the pushes.
    std::shared_ptr<EventSink> sink;
    {
      std::lock_guard lock(shared_->mutex);
      sink = shared_->sockets.back();
    }
    sink->sendText(R"({"type":"command_result"})");
    // Non-ASCII text checks that UTF-8 passes through unchanged.
    sink->sendText("日本語");
    CommandResult received = client.get();
    // One line per frame: the route's greeting, then the two pushed frames in order.
    EXPECT_EQ(received.output, "{\"type\":\"connected\"}\n{\"type\":\"command_result\"}\n日本語\n");

    CommandResult oversize = runCommand(wsClient(url, "oversize"));
    // The script prints only the close code the server sent for its oversized message.
    EXPECT_EQ(oversize.output, "1009\n");
  }
}

TEST_F(ServerTest, RawWebSocketRules) {
  startServers();
  std::uint16_t port = plainServer_->port();
  {
    RawClient client(port);
    client.send(testing::upgradeRequest("/v1/qmz/events"));
    std::string head = client.readUntil("\r\n\r\n");
    EXPECT_NE(head.find("101 Switching Protocols"), std::string::npos);
    EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos);
    // A two-byte frame header followed by the 20-byte greeting text.
    EXPECT_EQ(client.readCount(22), std::string("\x81\x14{\"type\":\"connected\"}"));
    client.send(testing::clientFrame(0x89, "ping!"));
    // The frame sent with "ping!" comes back as a 7-byte frame carrying the same five bytes.
    EXPECT_EQ(client.readCount(7), std::string("\x8A\x05ping!"));
    client.send(testing::clientFrame(0x81, "hi", false));
    EXPECT_EQ(client.readAll(), std::string("\x88\x02\x03\xEA", 4));  // 1002, then closed
  }
  {
    RawClient client(port);
    client.send(testing::upgradeRequest("/v1/qmz/events"));
    client.readUntil("\r\n\r\n");
    client.readCount(22);
    client.send(testing::clientFrame(0x88, std::string("\x03\xE8", 2)));
    EXPECT_EQ(client.readAll(), std::string("\x88\x02\x03\xE8", 4));  // echoed, then closed
  }
  {
    RawClient client(port);
    client.send(testing::upgradeRequest("/v1/unknown"));
    // An upgrade to an unknown path gets an ordinary 404 instead of a 101.
    EXPECT_NE(client.readAll().find("404 Not Found"), std::string::npos);
  }
  {
    // The refusal of an upgrade behind a HEAD request still carries its body.
    RawClient client(port);
    client.send("HEAD /v1/peer HTTP/1.1\r\nHost: x\r\n\r\n" + testing::upgradeRequest("/v1/unknown"));
    std::string answers = client.readAll();
    std::string body = R"({"error":true,"reason":"Not Found"})";
    // The 404's JSON body must be the very last bytes received, with nothing after it.
    EXPECT_EQ(answers.size() - answers.find(body), body.size()) << answers;
  }
  // Close frames a client may not send: a lone code byte, codes reserved for
  // local use (1005, 1006) or unassigned, a reason that is not UTF-8.
  const std::pair<std::string, std::string> badCloses[] = {
      {std::string("\x03", 1), std::string("\x03\xEA", 2)},
      {std::string("\x03\xED", 2), std::string("\x03\xEA", 2)},
      {std::string("\x03\xEE", 2), std::string("\x03\xEA", 2)},
      {std::string("\x03\xE7", 2), std::string("\x03\xEA", 2)},
      {std::string("\x03\xE8\xC3", 3), std::string("\x03\xEF", 2)},
  };
  // A fresh connection per case, because the server closes after answering each bad close frame.
  for (const auto& [payload, answer] : badCloses) {
    RawClient client(port);
    client.send(testing::upgradeRequest("/v1/qmz/events"));
    client.readUntil("\r\n\r\n");
    client.readCount(22);
    client.send(testing::clientFrame(0x88, payload));
    // Each answer is a close frame with a two-byte payload, whatever the length of the payload
    // sent.
    EXPECT_EQ(client.readAll(), "\x88\x02" + answer) << ::testing::PrintToString(payload);
  }
  {
    // An application code and a UTF-8 reason are echoed like any other.
    RawClient client(port);
    client.send(testing::upgradeRequest("/v1/qmz/events"));
    client.readUntil("\r\n\r\n");
    client.readCount(22);
    client.send(testing::clientFrame(0x88, std::string("\x0F\xA0\xC3\xA9", 4)));
    // Only the code's two bytes come back; the reason is not echoed.
    EXPECT_EQ(client.readAll(), std::string("\x88\x02\x0F\xA0", 4));
  }
}

TEST_F(ServerTest, AnUpgradeBehindAnAnsweredRequestIsAccepted) {
  startServers();
  RawClient client(plainServer_->port());
  // The upgrade arrives while the first request is still being answered.
  client.send("GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n" +
              testing::upgradeRequest("/v1/qmz/events"));
  std::string first = client.readUntil("\r\n\r\n");
  EXPECT_NE(first.find("HTTP/1.1 200 OK"), std::string::npos) << first;
  std::string second = client.readUntil("\r\n\r\n");
  EXPECT_NE(second.find("101 Switching Protocols"), std::string::npos) << second;
  // The greeting follows the 101, showing the socket route ran for the upgrade that arrived
  // pipelined.
  EXPECT_EQ(client.readCount(22), std::string("\x81\x14{\"type\":\"connected\"}"));
  client.send(testing::clientFrame(0x89, "ping!"));
  EXPECT_EQ(client.readCount(7), std::string("\x8A\x05ping!"));
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  startServers();
  RawClient client(plainServer_->port());
  std::string one = "POST /v1/echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                    "Content-Length: 12\r\n\r\n{\"name\":\"1\"}";
  std::string two = "GET /v1/missing HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string three = "POST /v1/echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                      "Content-Length: 12\r\nConnection: close\r\n\r\n{\"name\":\"3\"}";
  // Header names and values arrive in pieces too.
  client.send(one + two + three.substr(0, 20));
  client.send(three.substr(20, 17));
  client.send(three.substr(37));
  // readAll returns once the server closes after the third request's Connection: close.
  auto responses = testing::splitResponses(client.readAll());
  // Exactly three answers, in request order, despite the fragmented third request and the 404
  // between the two echoes.
  ASSERT_EQ(responses.size(), 3u);
  EXPECT_NE(responses[0].find("{\"name\":\"1\"}"), std::string::npos);
  EXPECT_NE(responses[1].find("404 Not Found"), std::string::npos);
  EXPECT_NE(responses[2].find("{\"name\":\"3\"}"), std::string::npos);
  EXPECT_NE(responses[2].find("Connection: close"), std::string::npos);
}

TEST_F(ServerTest, AClientThatLeavesCancelsItsRequest) {
  startServers();
  {
    RawClient client(plainServer_->port());
    client.send("GET /v1/wait HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(shared_->waitFor([&] { return shared_->waitStarted; }));
  }
  // Leaving the scope destroyed the client and closed its connection; the handler's poll must then
  // see isCancelled well before its 10 s cap.
  EXPECT_TRUE(shared_->waitFor([&] { return shared_->waitCancelled; }));
}

TEST_F(ServerTest, RequestsAnsweredLaterHoldNoWorkerAndGetTheirOwnAnswer) {
  startServers();
  // More waiting requests than workers: every other route still answers.
  std::vector<std::unique_ptr<RawClient>> waiting;
  for (int i = 0; i < 6; ++i) {
    waiting.push_back(std::make_unique<RawClient>(plainServer_->port()));
    waiting.back()->send("GET /v1/later?client=" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  // All six handlers have returned and parked their answers, so with four workers a prompt health
  // answer shows parked requests hold none.
  ASSERT_TRUE(shared_->waitFor([&] { return shared_->later.size() == 6; }));
  RawClient other(plainServer_->port());
  other.send("GET /v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(other.readAll().find("200 OK"), std::string::npos);

  std::vector<Request::LaterAnswer> answers(6);
  {
    std::lock_guard lock(shared_->mutex);
    // at throws if any client's answer is missing, ending the test rather than leaving a default
    // answer.
    for (int i = 0; i < 6; ++i) answers[i] = std::move(shared_->later.at(std::to_string(i)));
    shared_->later.clear();
  }
  // Each thread is joined before the next starts, so answers are given one at a time and never
  // from a server worker.
  for (int i = 1; i < 6; ++i) {
    // Answered from another thread, once: a second call is ignored.
    std::thread([&answer = answers[i], i] {
      answer(Response(HttpStatus::ok, "text/plain", "answer " + std::to_string(i)));
      answer(Response(HttpStatus::conflict, "text/plain", "again"));
    }).join();
  }
  answers[0] = nullptr;  // dropped uncalled
  // An answer dropped uncalled is expected to reach its client as a 500 with the generic message.
  EXPECT_NE(waiting[0]->readUntil("Something went wrong.").find("500 Internal Server Error"), std::string::npos);
  for (int i = 1; i < 6; ++i) {
    const std::string got = waiting[i]->readUntil("answer " + std::to_string(i));
    EXPECT_NE(got.find("200 OK"), std::string::npos) << got;
    EXPECT_NE(got.find("answer " + std::to_string(i)), std::string::npos) << got;
    // The second call's body must never reach the client.
    EXPECT_EQ(got.find("again"), std::string::npos) << got;
  }
  // The connection goes on with its next request.
  waiting[1]->send("GET /v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(waiting[1]->readAll().find("200 OK"), std::string::npos);
}

TEST_F(ServerTest, PipelinedRequestsBehindALaterAnswerAllGetTheirAnswersInOrder) {
  startServers();
  struct Case {
    const char* name;
    std::string first;     // the request answered later
    bool heldByTest;       // its answer waits in shared_->later
    bool dropped;          // the test drops that answer uncalled
    const char* expected;  // what the first answer carries
  };
  const Case cases[] = {
      {"at once", "GET /v1/later-at-once HTTP/1.1\r\nHost: x\r\n\r\n", false, false, "at once"},
      {"late", "GET /v1/later?client=late HTTP/1.1\r\nHost: x\r\n\r\n", true, false, "late answer"},
      {"dropped", "GET /v1/later?client=dropped HTTP/1.1\r\nHost: x\r\n\r\n", true, true,
       "Something went wrong."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Over TLS, written in one go before any answer is read: the requests
    // behind the first wait in the connection while it is answered later.
    testing::TlsRawClient client(tlsServer_->port());
    // The deferred request, six echoes and a closing health check: eight requests in one write.
    std::string burst = c.first;
    for (int i = 0; i < 6; ++i) {
      const std::string body = "{\"name\":\"" + std::to_string(i) + "\"}";
      burst += "POST /v1/echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    burst += "GET /v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    client.send(burst);
    if (c.heldByTest) {
      const std::string key = c.dropped ? "dropped" : "late";
      // Waits until the handler has parked the answer, found by the key its client query item
      // names.
      ASSERT_TRUE(shared_->waitFor([&] { return shared_->later.count(key) == 1; }));
      Request::LaterAnswer answer;
      {
        std::lock_guard lock(shared_->mutex);
        answer = std::move(shared_->later.at(key));
        shared_->later.erase(key);
      }
      std::this_thread::sleep_for(50ms);  // the rest of the burst has arrived meanwhile
      // The answer is moved into another thread, called there unless the case drops it, and
      // released there, so both call and drop happen off the worker.
      std::thread([answer = std::move(answer), dropped = c.dropped]() mutable {
        if (!dropped) answer(Response(HttpStatus::ok, "text/plain", "late answer"));
        answer = nullptr;
      }).join();
    }
    std::string received;
    // All on the one connection, which ends only after the last answer.
    EXPECT_EQ(client.readToEnd(&received), testing::TlsRawClient::Ending::closeNotify);
    const auto responses = testing::splitResponses(received);
    // 1 deferred + 6 echoes + 1 health check = 8 responses, all in request order.
    ASSERT_EQ(responses.size(), 8u) << received;
    EXPECT_NE(responses[0].find(c.expected), std::string::npos) << responses[0];
    for (int i = 0; i < 6; ++i) {
      EXPECT_NE(responses[1 + i].find("{\"name\":\"" + std::to_string(i) + "\"}"), std::string::npos)
          << responses[1 + i];
    }
    EXPECT_NE(responses[7].find("200 OK"), std::string::npos) << responses[7];
  }
}

TEST_F(ServerTest, StopClosesWebSocketsWithGoingAwayAndEndsBusyRequests) {
  // A 300 ms grace, far below the wait route's 10 s loop, so stop has to end the busy request
  // rather than wait it out.
  startServers(300ms);
  RawClient socket(plainServer_->port());
  socket.send(testing::upgradeRequest("/v1/qmz/events"));
  socket.readUntil("\r\n\r\n");
  socket.readCount(22);
  RawClient busy(plainServer_->port());
  busy.send("GET /v1/wait HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(shared_->waitFor([&] { return shared_->waitStarted; }));

  auto started = std::chrono::steady_clock::now();
  plainServer_->stop();
  // 5 s bounds the stop well under the handler's 10 s cap.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(socket.readCount(4), std::string("\x88\x02\x03\xE9", 4));  // 1001
  // Read without the mutex, relying on stop having already ended the busy handler.
  EXPECT_TRUE(shared_->waitCancelled);
  // The port is free again at once for a rebuilt server.
  HttpServerOptions again;
  // Binding the same port right after stop shows the listening socket was released; no TLS,
  // default options otherwise.
  again.port = plainServer_->port();
  HttpServer rebuilt(again, makeRouter(shared_));
  EXPECT_NO_THROW(rebuilt.start());
}

TEST_F(ServerTest, ASocketThatFallsBehindIsDropped) {
  HttpServerOptions options;
  // A 64 KiB queue, tiny next to the frames sent below.
  options.webSocketSendQueueBytes = 64 * 1024;
  HttpServer server(options, makeRouter(shared_));
  server.start();
  RawClient client(server.port());  // never reads after the handshake
  client.send(testing::upgradeRequest("/v1/qmz/events"));
  client.readUntil("\r\n\r\n");
  ASSERT_TRUE(shared_->waitFor([&] { return !shared_->sockets.empty(); }));
  std::shared_ptr<WebSocket> socket = shared_->sockets.back();
  std::mutex mutex;
  std::condition_variable changed;
  bool closed = false;
  socket->setCloseHandler([&] {
    std::lock_guard lock(mutex);
    closed = true;
    changed.notify_all();
  });
  const std::string frame(16000, 'e');
  // Sending stops once the socket reports closed; 4096 frames of 16000 bytes is 65,536,000 bytes,
  // far more than the queue allows.
  for (int i = 0; i < 4096 && socket->isOpen(); ++i) socket->sendText(frame);  // at most 64 MB
  std::unique_lock lock(mutex);
  EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return closed; }));
  lock.unlock();
  // The close handler fired and the socket reports closed.
  EXPECT_FALSE(socket->isOpen());
  bool lateHandlerRan = false;
  socket->setCloseHandler([&] { lateHandlerRan = true; });  // already closed: runs at once
  EXPECT_TRUE(lateHandlerRan);
}

// A web page that reaches a loopback server through a DNS name rebound to
// 127.0.0.1 still sends its own name as Host; a loopback-only server answers
// such requests, upgrades included, with 421 before any route runs.
TEST(LoopbackHostOnly, OnlyLoopbackNamesAreAnswered) {
  struct Case {
    std::string host;
    bool allowed;
  };
  const Case cases[] = {
      {"localhost", true},          {"LocalHost:47911", true},  {"127.0.0.1", true},
      {"127.0.0.1:47911", true},    {"127.1.2.3:80", true},     {"[::1]", true},
      {"[::1]:47911", true},        {"attacker.example", false}, {"attacker.example:47911", false},
      {"localhost.attacker.example", false}, {"192.168.1.5:47911", false}, {"[::2]:1", false},
      {"127.0.0.1:", false},        {"127.0.0.1:http", false},  {"localhost:1:2", false},
      {"::1", false},               {"[::1", false},            {"", false},
      {"127.0.0.1.attacker.example", false}, {"0x7f.1", false},
      // A port is 1 to 65535.
      {"localhost:65535", true},    {"localhost:99999", false}, {"localhost:65536", false},
      {"localhost:0", false},       {"127.0.0.1:00000", false}, {"[::1]:0", false},
      {"[::1]:70000", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLoopbackHostHeader(c.host), c.allowed) << c.host;

  Router router;
  router.get("/v1/health", [](const Request&) { return HttpStatus::ok; });
  router.webSocket("/v1/events", [](const Request&, const std::shared_ptr<WebSocket>&) {});
  HttpServerOptions options;
  options.loopbackHostOnly = true;
  HttpServer server(options, std::move(router));
  server.start();
  // Returns the status line and body joined by a space, so a 200 with no body ends in a space.
  auto statusOf = [&](const std::string& request) {
    RawClient client(server.port());
    client.send(request);
    std::string answer = client.readAll();
    return answer.substr(0, answer.find("\r\n")) + " " + answer.substr(answer.find("\r\n\r\n") + 4);
  };
  const std::string refused = R"(HTTP/1.1 421 Misdirected Request {"error":true,"reason":"Misdirected Request"})";
  EXPECT_EQ(statusOf("GET /v1/health HTTP/1.1\r\nHost: localhost:1\r\nConnection: close\r\n\r\n"),
            "HTTP/1.1 200 OK ");
  EXPECT_EQ(statusOf("GET /v1/health HTTP/1.1\r\nHost: rebound.example:1\r\nConnection: close\r\n\r\n"),
            refused);
  // Refused before routing: an unknown path gets 421, not 404.
  EXPECT_EQ(statusOf("GET /v1/unknown HTTP/1.1\r\nHost: rebound.example\r\nConnection: close\r\n\r\n"),
            refused);
  // A request with no Host header is refused too.
  EXPECT_EQ(statusOf("GET /v1/health HTTP/1.1\r\nConnection: close\r\n\r\n"), refused);
  // Two Host headers are refused even when the first one is loopback.
  EXPECT_EQ(statusOf("GET /v1/health HTTP/1.1\r\nHost: localhost\r\nHost: rebound.example\r\n"
                     "Connection: close\r\n\r\n"),
            refused);
  std::string upgrade = testing::upgradeRequest("/v1/events");
  upgrade.replace(upgrade.find("Host: 127.0.0.1"), 15, "Host: rebound.example");
  EXPECT_EQ(statusOf(upgrade), refused);
}

// Browsers let a page of any site open a WebSocket anywhere, sending its own
// origin; a loopback-only server refuses an upgrade from a page that is not
// its own before the 101, while clients that send no Origin are unaffected.
TEST(LoopbackHostOnly, WebSocketUpgradesFromOtherOriginsAreRefused) {
  struct Case {
    std::string origin;
    bool allowed;
  };
  // Accepted: http or https in any case with a loopback host and an optional valid port. Refused:
  // other schemes, the literal null, an empty value, a missing scheme, a trailing slash, bad
  // ports, user info before the host and an empty host.
  const Case cases[] = {
      {"http://localhost", true},           {"https://LOCALHOST:47911", true},
      {"http://127.0.0.1:47911", true},     {"http://127.9.9.9", true},
      {"http://[::1]:47911", true},         {"HTTP://[::1]", true},
      {"https://attacker.example", false},  {"http://localhost.attacker.example", false},
      {"http://192.168.1.5:47911", false},  {"null", false},
      {"", false},                          {"file://", false},
      {"ws://localhost", false},            {"localhost", false},
      {"http://localhost/", false},         {"http://localhost:99999", false},
      {"http://localhost:0", false},        {"http://user@localhost", false},
      {"http://attacker.example@localhost", false}, {"http://", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLoopbackOrigin(c.origin), c.allowed) << c.origin;

  Router router;
  router.webSocket("/v1/events", [](const Request&, const std::shared_ptr<WebSocket>&) {});
  HttpServerOptions options;
  options.loopbackHostOnly = true;
  HttpServer server(options, std::move(router));
  server.start();
  // Adds extra header lines to a standard upgrade and returns only the status line of the answer.
  auto headOf = [&](const std::string& extraHeaders) {
    std::string upgrade = testing::upgradeRequest("/v1/events");
    upgrade.insert(upgrade.size() - 2, extraHeaders);
    RawClient client(server.port());
    client.send(upgrade);
    std::string answer = client.readUntil("\r\n\r\n");
    return answer.substr(0, answer.find("\r\n"));
  };
  // No Origin at all passes, so clients that send none keep working.
  EXPECT_EQ(headOf(""), "HTTP/1.1 101 Switching Protocols");
  EXPECT_EQ(headOf("Origin: http://localhost:47911\r\n"), "HTTP/1.1 101 Switching Protocols");
  const std::string refused = "HTTP/1.1 403 Forbidden";
  EXPECT_EQ(headOf("Origin: https://attacker.example\r\n"), refused);
  EXPECT_EQ(headOf("Origin: null\r\n"), refused);
  // Two Origin headers are refused even when the first one is allowed.
  EXPECT_EQ(headOf("Origin: http://localhost\r\nOrigin: https://attacker.example\r\n"), refused);
}

TEST(HttpServerSetup, BadSettingsAreReported) {
  HttpServerOptions options;
  options.host = "not-an-address";
  HttpServer server(options, Router{});
  // A host that is not an address fails at start, not in the constructor.
  EXPECT_THROW(server.start(), HttpServerError);
  // Bytes that cannot be parsed as a certificate and key are refused with TlsContextError.
  EXPECT_THROW(TlsServerContext::fromDer({{1, 2, 3}}, {4, 5}), TlsContextError);
  const auto& certs = TestCertificates::shared();
  // The root's certificate with the server's key: a mismatch.
  EXPECT_THROW(TlsServerContext::fromDer({certs.rootDer}, certs.keyDer), TlsContextError);
}

}  // namespace
}  // namespace qmz
