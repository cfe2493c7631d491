// Connection lifetime under hostile or careless clients: aborted answers,
// stalled headers, idle keep-alive, the per-server cap, stop().
#include "http/HttpServer.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ServerTestSupport.hpp"

namespace qmz {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;
using testing::TestCertificates;
using testing::TlsRawClient;

/// Larger than what loopback socket buffers take in, so its write stays
/// outstanding while the client does not read.
const std::size_t kHugeAnswer = 16u << 20;

HttpServerOptions optionsFor(bool tls) {
  HttpServerOptions options;
  options.workerThreads = 2;
  options.shutdownGrace = 100ms;
  if (tls) options.tls = TestCertificates::shared().context();
  return options;
}

std::string pipelined(int count) {
  std::string bytes;
  for (int i = 0; i < count; ++i) bytes += "GET /huge HTTP/1.1\r\nHost: x\r\n\r\n";
  return bytes;
}

TEST(ServerLifetime, AbortedAnswersReleaseTheConnectionsAndTheServer) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    auto sentinel = std::make_shared<int>(0);
    std::weak_ptr<int> watch = sentinel;
    {
      Router router;
      router.get("/huge", [sentinel](const Request&) {
        return Response(HttpStatus::ok, "text/plain", std::string(kHugeAnswer, 'x'));
      });
      sentinel.reset();
      HttpServer server(optionsFor(tls), std::move(router));
      server.start();
      // Clients that pipeline, read the start of the first answer and reset
      // while it is being written.
      for (int i = 0; i < 3; ++i) {
        if (tls) {
          TlsRawClient client(server.port());
          client.send(pipelined(3));
          ASSERT_EQ(client.readCount(8), "HTTP/1.1");
          client.reset();
        } else {
          RawClient client(server.port());
          client.send(pipelined(3));
          ASSERT_EQ(client.readCount(8), "HTTP/1.1");
          client.reset();
        }
      }
      // One that stalls while the server stops.
      RawClient plainStalled(server.port());
      std::unique_ptr<TlsRawClient> tlsStalled;
      if (tls) {
        tlsStalled = std::make_unique<TlsRawClient>(server.port());
        tlsStalled->send(pipelined(2));
        ASSERT_EQ(tlsStalled->readCount(8), "HTTP/1.1");
      } else {
        plainStalled.send(pipelined(2));
        ASSERT_EQ(plainStalled.readCount(8), "HTTP/1.1");
      }
      server.stop();
    }
    EXPECT_TRUE(watch.expired()) << "a connection still holds the server's routes";
  }
}

/// "/v1/events" stands for an event socket whose upgrade request proved a
/// session; "/v1/unproven" for one that did not (its handler leaves it open).
/// "/v1/session" answers like a request with a valid session.
Router smallRoutes() {
  Router router;
  router.get("/v1/health", [](const Request&) { return HttpStatus::ok; });
  router.get("/v1/session", [](const Request& request) {
    request.vouchForConnection();
    return HttpStatus::ok;
  });
  // Says "ok" once it has vouched: the server may still be finishing the
  // upgrade after its client read the answer, so tests wait for this.
  router.webSocket("/v1/events", [](const Request& request, const std::shared_ptr<WebSocket>& socket) {
    request.vouchForConnection();
    socket->sendText("ok");
  });
  router.webSocket("/v1/unproven", [](const Request&, const std::shared_ptr<WebSocket>&) {});
  return router;
}

const std::string kHealth = "GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string kVouched("\x81\x02ok", 4);  // the vouching socket's first frame

TEST(ServerLifetime, ATlsAnswerThatClosesEndsWithCloseNotify) {
  HttpServer server(optionsFor(true), smallRoutes());
  server.start();
  TlsRawClient client(server.port());
  client.send("GET /v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string received;
  EXPECT_EQ(client.readToEnd(&received), TlsRawClient::Ending::closeNotify);
  EXPECT_EQ(received.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << received;
  EXPECT_NE(received.find("Connection: close\r\n"), std::string::npos) << received;
}

TEST(ServerLifetime, TooManyHeaderFieldsAnswer431) {
  HttpServer server(optionsFor(false), smallRoutes());
  server.start();
  std::string request = "GET /v1/health HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 1000; ++i) request += "A:\r\n";
  RawClient client(server.port());
  client.send(request + "\r\n");
  EXPECT_EQ(client.readUntil("\r\n").rfind("HTTP/1.1 431 ", 0), 0u);
}

TEST(ServerLifetime, RequestsThatStallAreClosedAtTheirDeadline) {
  HttpServerOptions options = optionsFor(false);
  options.headerTimeout = 150ms;
  HttpServer server(options, smallRoutes());
  server.start();
  {
    SCOPED_TRACE("partial headers, then nothing");
    RawClient client(server.port());
    client.send("GET /v1/health HTTP/1.1\r\nHo");
    EXPECT_TRUE(client.waitForClose(3s));
  }
  {
    SCOPED_TRACE("one byte at a time, never finishing");
    RawClient client(server.port());
    std::string trickle = "GET /v1/health HTTP/1.1\r\nX-Long: " + std::string(60, 'a');
    for (char c : trickle) {
      client.send(std::string(1, c));
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(client.waitForClose(3s));
  }
  {
    SCOPED_TRACE("a whole request is answered");
    RawClient client(server.port());
    client.send(kHealth);
    EXPECT_EQ(client.readUntil("\r\n").rfind("HTTP/1.1 200", 0), 0u);
  }
}

TEST(ServerLifetime, IdleKeepAliveConnectionsCloseButLiveWebSocketsStay) {
  HttpServerOptions options = optionsFor(false);
  options.idleTimeout = 150ms;
  HttpServer server(options, smallRoutes());
  server.start();
  RawClient silent(server.port());
  RawClient afterAnswer(server.port());
  afterAnswer.send(kHealth);
  ASSERT_EQ(afterAnswer.readUntil("\r\n\r\n").rfind("HTTP/1.1 200", 0), 0u);
  RawClient socket(server.port());
  socket.send(testing::upgradeRequest("/v1/events"));
  ASSERT_EQ(socket.readUntil("\r\n\r\n").rfind("HTTP/1.1 101", 0), 0u);
  ASSERT_EQ(socket.readCount(4), kVouched);

  EXPECT_TRUE(silent.waitForClose(3s));
  EXPECT_TRUE(afterAnswer.waitForClose(3s));
  // Well past the idle timeout the WebSocket still answers a ping.
  std::this_thread::sleep_for(300ms);
  socket.send(testing::clientFrame(0x89, "hi"));
  EXPECT_EQ(socket.readCount(4), std::string("\x8A\x02hi", 4));
}

// A client that asks for an answer and never reads it holds the connection
// only until the idle timeout, whether the answer keeps the connection open
// or closes it.
TEST(ServerLifetime, AnswersNobodyReadsEndAtTheIdleTimeout) {
  HttpServerOptions options = optionsFor(false);
  options.idleTimeout = 150ms;
  Router router;
  router.get("/huge", [](const Request&) {
    return Response(HttpStatus::ok, "text/plain", std::string(kHugeAnswer, 'x'));
  });
  HttpServer server(options, std::move(router));
  server.start();
  for (std::string connection : {"keep-alive", "close"}) {
    SCOPED_TRACE("Connection: " + connection);
    RawClient client(server.port());
    client.send("GET /huge HTTP/1.1\r\nHost: x\r\nConnection: " + connection + "\r\n\r\n");
    std::this_thread::sleep_for(1s);
    // Cut off: only what the socket buffers held arrives.
    EXPECT_LT(client.readAll().size(), kHugeAnswer);
  }
}

/// Opens a connection from `source` and has one request answered on it, so
/// the server has admitted it by the time this returns.
std::unique_ptr<RawClient> answeredClient(std::uint16_t port, const char* source = nullptr) {
  auto client = std::make_unique<RawClient>(port, source);
  client->send(kHealth);
  EXPECT_EQ(client->readUntil("\r\n\r\n").rfind("HTTP/1.1 200", 0), 0u) << (source ? source : "");
  return client;
}

/// A newcomer to a full server, from `source`: connects until one request is
/// answered. The server notices a closed connection, or counts one idle, a
/// moment after the client is done with it, so a newcomer arriving in between
/// finds nothing to take and is turned away; like a phone, it tries again.
std::unique_ptr<RawClient> admittedClient(std::uint16_t port, const char* source = nullptr) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto client = std::make_unique<RawClient>(port, source);
    client->send(kHealth);
    if (client->readUntil("\r\n\r\n").rfind("HTTP/1.1 200", 0) == 0) return client;
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << (source ? source : "127.0.0.1") << " was never admitted";
  return std::make_unique<RawClient>(port, source);
}

TEST(ServerLifetime, ConnectionsBeyondTheCapAreRefused) {
  HttpServerOptions options = optionsFor(false);
  options.maxConnections = 3;
  HttpServer server(options, smallRoutes());
  server.start();
  std::vector<std::unique_ptr<RawClient>> open;
  for (int i = 0; i < 3; ++i) open.push_back(answeredClient(server.port()));
  RawClient refused(server.port());
  refused.send(kHealth);
  EXPECT_TRUE(refused.waitForClose(3s));
  // A place that frees up is taken again.
  open.front()->close();
  admittedClient(server.port());
}

// One peer address that opens every place of a full server cannot keep a
// second address out: the newcomer takes the place of the hoarder's
// longest-idle connection.
TEST(ServerLifetime, AFullServerMakesRoomForAnotherAddress) {
  HttpServerOptions options = optionsFor(false);
  options.maxConnections = 4;  // the share (32) does not bind here: one address fills it
  HttpServer server(options, smallRoutes());
  server.start();
  std::vector<std::unique_ptr<RawClient>> hoard;
  for (int i = 0; i < 4; ++i) {
    hoard.push_back(answeredClient(server.port()));
    // The server counts a connection idle from the completion of its answer's
    // write, which may come after the client has read it: leave the first one
    // clearly the longest idle.
    if (i == 0) std::this_thread::sleep_for(200ms);
  }

  auto other = admittedClient(server.port(), "127.0.0.2");
  EXPECT_TRUE(hoard[0]->waitForClose(3s));  // the longest idle gave way
  for (int i = 1; i < 4; ++i) {
    hoard[i]->send(kHealth);
    EXPECT_EQ(hoard[i]->readUntil("\r\n\r\n").rfind("HTTP/1.1 200", 0), 0u) << i;
  }
  // The hoarder does not win its place back from an address holding fewer.
  RawClient again(server.port());
  again.send(kHealth);
  EXPECT_TRUE(again.waitForClose(3s));
}

// An address alone may take every place; once the server is full and
// another address wants one, it holds no more than its share.
TEST(ServerLifetime, AnAddressHoldsNoMoreThanItsShareWhenOthersWantPlaces) {
  HttpServerOptions options = optionsFor(false);
  options.maxConnections = 5;
  options.maxConnectionsPerAddress = 3;
  HttpServer server(options, smallRoutes());
  server.start();
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 5; ++i) {
    held.push_back(answeredClient(server.port()));
    if (i < 2) std::this_thread::sleep_for(100ms);  // the first two the longest idle
  }
  auto other = admittedClient(server.port(), "127.0.0.2");
  auto another = admittedClient(server.port(), "127.0.0.2");
  EXPECT_TRUE(held[0]->waitForClose(3s));
  EXPECT_TRUE(held[1]->waitForClose(3s));
  // Full, at its share: the first address's newcomer takes the place of its
  // own longest-idle connection, never one of the other address's.
  RawClient beyond(server.port());
  beyond.send(kHealth);
  EXPECT_EQ(beyond.readUntil("\r\n").rfind("HTTP/1.1 200", 0), 0u);
  // Which of its three is the longest idle depends on when the server saw
  // each answer out: one of them gives way.
  int gaveWay = 0;
  for (auto deadline = std::chrono::steady_clock::now() + 3s;
       gaveWay == 0 && std::chrono::steady_clock::now() < deadline;) {
    for (int i = 2; i < 5; ++i) gaveWay += held[i]->waitForClose(20ms) ? 1 : 0;
  }
  EXPECT_EQ(gaveWay, 1);
  int closed = 0;
  for (int i = 2; i < 5; ++i) closed += held[i]->waitForClose(100ms) ? 1 : 0;
  EXPECT_EQ(closed, 1);  // only one
  EXPECT_FALSE(other->waitForClose(100ms));
  EXPECT_FALSE(another->waitForClose(100ms));
}

/// "/v1/wait", asked for once: its handler runs until finish().
class WaitingRoute {
 public:
  void addTo(Router& router) {
    router.get("/v1/wait", [this](const Request&) {
      started_.set_value();
      released_.wait();
      return HttpStatus::ok;
    });
  }
  void untilRunning() { started_.get_future().wait(); }
  void finish() { release_.set_value(); }

 private:
  std::promise<void> started_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

/// A plain server with three places in all.
HttpServerOptions threePlaces() {
  HttpServerOptions options = optionsFor(false);
  options.maxConnections = 3;
  return options;
}

// Making room never costs a request in flight or a WebSocket: they are
// passed over even when their address holds the most.
TEST(ServerLifetime, RoomIsNeverMadeFromBusyConnectionsOrWebSockets) {
  WaitingRoute wait;
  Router router = smallRoutes();
  wait.addTo(router);
  HttpServer server(threePlaces(), std::move(router));
  server.start();

  RawClient socket(server.port());
  socket.send(testing::upgradeRequest("/v1/events"));
  ASSERT_EQ(socket.readUntil("\r\n\r\n").rfind("HTTP/1.1 101", 0), 0u);
  ASSERT_EQ(socket.readCount(4), kVouched);
  RawClient busy(server.port());
  busy.send("GET /v1/wait HTTP/1.1\r\nHost: x\r\n\r\n");
  wait.untilRunning();
  auto idle = answeredClient(server.port(), "127.0.0.4");

  // The first address holds the most, but nothing it holds may go: the
  // idle connections of the others make room instead.
  auto second = admittedClient(server.port(), "127.0.0.2");
  EXPECT_TRUE(idle->waitForClose(3s));
  auto third = admittedClient(server.port(), "127.0.0.3");
  EXPECT_TRUE(second->waitForClose(3s));

  socket.send(testing::clientFrame(0x89, "hi"));
  EXPECT_EQ(socket.readCount(4), std::string("\x8A\x02hi", 4));
  wait.finish();
  EXPECT_EQ(busy.readUntil("\r\n").rfind("HTTP/1.1 200", 0), 0u);
}

// A phone's connections, which carried its session, are the last to make
// room: sockets nobody vouched for (refused event sockets whose clients never
// read the close) and connections of other addresses go first, even when the
// phone's address holds as many.
TEST(ServerLifetime, ConnectionsThatCarriedASessionAreTheLastToMakeRoom) {
  HttpServerOptions options = optionsFor(false);
  options.maxConnections = 4;
  HttpServer server(options, smallRoutes());
  server.start();

  RawClient phoneEvents(server.port(), "127.0.0.2");
  phoneEvents.send(testing::upgradeRequest("/v1/events"));
  ASSERT_EQ(phoneEvents.readUntil("\r\n\r\n").rfind("HTTP/1.1 101", 0), 0u);
  ASSERT_EQ(phoneEvents.readCount(4), kVouched);
  RawClient phone(server.port(), "127.0.0.2");
  phone.send("GET /v1/session HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(phone.readUntil("\r\n\r\n").rfind("HTTP/1.1 200", 0), 0u);
  std::vector<std::unique_ptr<RawClient>> unproven;
  for (int i = 0; i < 2; ++i) {
    unproven.push_back(std::make_unique<RawClient>(server.port(), "127.0.0.3"));
    unproven.back()->send(testing::upgradeRequest("/v1/unproven"));
    ASSERT_EQ(unproven.back()->readUntil("\r\n\r\n").rfind("HTTP/1.1 101", 0), 0u);
    // The server may still be finishing the upgrade after the client read
    // its answer; a pong comes from the finished socket, which has been
    // idle since then — before any newcomer's connection below.
    unproven.back()->send(testing::clientFrame(0x89, "up"));
    ASSERT_EQ(unproven.back()->readCount(4), std::string("\x8A\x02up", 4));
  }

  // Both addresses hold two; the unproven sockets go, one per newcomer.
  auto first = admittedClient(server.port(), "127.0.0.4");
  auto second = admittedClient(server.port(), "127.0.0.5");
  EXPECT_TRUE(unproven[0]->waitForClose(3s));
  EXPECT_TRUE(unproven[1]->waitForClose(3s));
  // Then the newcomers' own idle connections, though they hold fewer.
  auto third = admittedClient(server.port(), "127.0.0.6");
  EXPECT_TRUE(first->waitForClose(3s));

  phone.send("GET /v1/session HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(phone.readUntil("\r\n\r\n").rfind("HTTP/1.1 200", 0), 0u);
  phoneEvents.send(testing::clientFrame(0x89, "hi"));
  EXPECT_EQ(phoneEvents.readCount(4), std::string("\x8A\x02hi", 4));
}

// Nor is it cut while the other connections are only busy for a moment:
// the newcomer waits until one of them waits on its client again, and is
// answered rather than reset.
TEST(ServerLifetime, ASessionsConnectionIsNotCutWhileTheOthersAreOnlyBusy) {
  WaitingRoute wait;
  Router router = smallRoutes();
  wait.addTo(router);
  HttpServerOptions options = optionsFor(false);
  options.maxConnections = 2;
  HttpServer server(options, std::move(router));
  server.start();
  RawClient phone(server.port(), "127.0.0.2");
  phone.send("GET /v1/session HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(phone.readUntil("\r\n\r\n").rfind("HTTP/1.1 200", 0), 0u);
  RawClient busy(server.port(), "127.0.0.3");
  busy.send("GET /v1/wait HTTP/1.1\r\nHost: x\r\n\r\n");
  wait.untilRunning();

  RawClient newcomer(server.port(), "127.0.0.4");
  newcomer.send(kHealth);
  wait.finish();
  EXPECT_EQ(busy.readUntil("\r\n\r\n").rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_EQ(newcomer.readUntil("\r\n\r\n").rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_TRUE(busy.waitForClose(3s));
  phone.send("GET /v1/session HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(phone.readUntil("\r\n\r\n").rfind("HTTP/1.1 200", 0), 0u);
}

// Two addresses that both want more places than there are settle: one that
// holds a single place fewer takes none from the other, so no client keeps
// winning back the place it just lost.
TEST(ServerLifetime, AddressesOneApartDoNotTakePlacesFromEachOther) {
  HttpServer server(threePlaces(), smallRoutes());
  server.start();
  auto a1 = answeredClient(server.port(), "127.0.0.2");
  auto a2 = answeredClient(server.port(), "127.0.0.2");
  auto b1 = answeredClient(server.port(), "127.0.0.3");

  RawClient b2(server.port(), "127.0.0.3");
  b2.send(kHealth);
  EXPECT_TRUE(b2.waitForClose(3s));
  for (auto* held : {a1.get(), a2.get(), b1.get()}) {
    held->send(kHealth);
    EXPECT_EQ(held->readUntil("\r\n\r\n").rfind("HTTP/1.1 200", 0), 0u);
  }
}

// A connection whose answer waits for its client to read it protects no
// request: it makes room like an idle one, the longest-waiting first, while
// a running handler still keeps its place.
TEST(ServerLifetime, AnAnswerNobodyReadsMakesRoomLikeAnIdleConnection) {
  WaitingRoute wait;
  Router router = smallRoutes();
  wait.addTo(router);
  router.get("/huge", [](const Request&) {
    return Response(HttpStatus::ok, "text/plain", std::string(kHugeAnswer, 'x'));
  });
  HttpServer server(threePlaces(), std::move(router));
  server.start();

  // Waits the longest: its answer is being written (the first bytes came)
  // and will never be taken off the socket.
  RawClient unread(server.port());
  unread.send("GET /huge HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(unread.readCount(8), "HTTP/1.1");
  auto idle = answeredClient(server.port());
  RawClient busy(server.port());
  busy.send("GET /v1/wait HTTP/1.1\r\nHost: x\r\n\r\n");
  wait.untilRunning();

  auto second = admittedClient(server.port(), "127.0.0.2");
  EXPECT_TRUE(unread.waitForClose(3s));
  idle->send(kHealth);
  EXPECT_EQ(idle->readUntil("\r\n\r\n").rfind("HTTP/1.1 200", 0), 0u);
  // The first address still holds the most: its idle connection goes next,
  // never the one whose handler runs.
  auto third = admittedClient(server.port(), "127.0.0.3");
  EXPECT_TRUE(idle->waitForClose(3s));
  wait.finish();
  EXPECT_EQ(busy.readUntil("\r\n").rfind("HTTP/1.1 200", 0), 0u);
}

/// Puts the soft descriptor limit at `soft` for the test's duration.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &original_);
    rlimit changed = original_;
    changed.rlim_cur = soft;
    applied_ = (original_.rlim_max == RLIM_INFINITY || original_.rlim_max >= soft) &&
               setrlimit(RLIMIT_NOFILE, &changed) == 0;
  }
  ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &original_); }
  bool applied() const { return applied_; }

 private:
  rlimit original_{};
  bool applied_ = false;
};

TEST(ServerLifetime, TheAssistantApiAnswersWhileAThousandDeviceConnectionsStall) {
  // Room for the test's own 1,000 client ends, the device server's cap and
  // the rest of the process, but not for one server end per stalled client.
  DescriptorLimit limit(1000 + 256 + 400);
  if (!limit.applied()) GTEST_SKIP() << "cannot set the descriptor limit to 1656";
  HttpServerOptions deviceOptions = optionsFor(false);  // default timeouts and cap
  deviceOptions.name = "device";
  HttpServer device(deviceOptions, smallRoutes());
  device.start();
  HttpServerOptions assistantOptions = optionsFor(false);
  assistantOptions.name = "assistant";
  HttpServer assistant(assistantOptions, smallRoutes());
  assistant.start();

  std::vector<std::unique_ptr<RawClient>> stalled;
  for (int i = 0; i < 1000; ++i) {
    stalled.push_back(std::make_unique<RawClient>(device.port()));
    stalled.back()->send("GET /v1/health HTTP/1.1\r\nHo");
  }
  // Let the device server take in all it will.
  std::this_thread::sleep_for(500ms);
  RawClient client(assistant.port());
  client.send(kHealth);
  EXPECT_EQ(client.readUntil("\r\n").rfind("HTTP/1.1 200", 0), 0u);
}

// On the loopback every local program has the same address. A page that
// keeps opening connections that send nothing, faster than a new one's grace
// ends, fills the places and the waiting queue; a client waiting there is let
// in in its turn, as newcomers keep coming, rather than turned away when its
// wait runs out while later ones get in at once.
TEST(ServerLifetime, OnTheLoopbackANewcomerWaitingBehindAPageIsLetInInItsTurn) {
  HttpServerOptions options = optionsFor(false);
  options.loopbackHostOnly = true;
  options.maxConnections = 16;
  options.name = "assistant";
  HttpServer server(options, smallRoutes());
  server.start();
  // Every place taken, and all but one of the 64 waiting places.
  std::vector<std::unique_ptr<RawClient>> page;
  for (int i = 0; i < 16 + 63; ++i) page.push_back(std::make_unique<RawClient>(server.port()));
  RawClient client(server.port());
  client.send("GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  auto answer = std::async(std::launch::async, [&client] { return client.readUntil("\r\n"); });
  // One more every 25 ms: each place changes hands well within a grace.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (answer.wait_for(25ms) != std::future_status::ready && std::chrono::steady_clock::now() < until) {
    page.push_back(std::make_unique<RawClient>(server.port()));
  }
  EXPECT_EQ(answer.get().rfind("HTTP/1.1 200", 0), 0u) << "turned away after " << page.size() - 79 << " more";
}

/// True once the server at `port` takes no new connections (waited for at
/// most `limit`).
bool awaitRefused(std::uint16_t port, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      RawClient probe(port);
    } catch (const std::runtime_error&) {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A stop that begins while an answer is still being written (the handler
// returned just as the stop came: a request the stop itself ended) closes
// that connection once the answer is out. Kept open for the next request,
// it would hold the stop until the grace ran out.
TEST(ServerLifetime, AStopDuringAnAnswerClosesTheConnectionOnceTheAnswerIsOut) {
  HttpServerOptions options = optionsFor(false);
  options.shutdownGrace = 90s;  // how long a connection left open holds the stop
  Router router;
  router.get("/huge", [](const Request&) {
    return Response(HttpStatus::ok, "text/plain", std::string(kHugeAnswer, 'x'));
  });
  auto server = std::make_unique<HttpServer>(options, std::move(router));
  server->start();
  const std::uint16_t port = server->port();
  RawClient client(port);
  client.send("GET /huge HTTP/1.1\r\nHost: x\r\n\r\n");
  // The answer has started; most of it waits in the server until read.
  ASSERT_EQ(client.readUntil("\r\n\r\n").rfind("HTTP/1.1 200", 0), 0u);
  auto stopped = std::async(std::launch::async, [&] { server->stop(); });
  // The stop closes the listening socket and then tells every connection;
  // give the busy one time to hear it before its answer completes.
  ASSERT_TRUE(awaitRefused(port, 60s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(client.readCount(kHugeAnswer).size(), kHugeAnswer);
  EXPECT_TRUE(client.waitForClose(30s)) << "the connection stayed open after its answer";
  EXPECT_EQ(stopped.wait_for(30s), std::future_status::ready) << "the stop waits out its grace";
}

TEST(ServerLifetime, StopIsBoundedWhenAHandlerIgnoresCancellation) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
  };
  auto gate = std::make_shared<Gate>();
  Router router;
  router.get("/v1/stuck", [gate](const Request&) {
    std::unique_lock lock(gate->mutex);
    gate->entered = true;
    gate->changed.notify_all();
    gate->changed.wait(lock, [&] { return gate->released; });
    return HttpStatus::ok;
  });
  auto server = std::make_unique<HttpServer>(optionsFor(false), std::move(router));
  server->start();
  RawClient client(server->port());
  client.send("GET /v1/stuck HTTP/1.1\r\nHost: x\r\n\r\n");
  {
    std::unique_lock lock(gate->mutex);
    ASSERT_TRUE(gate->changed.wait_for(lock, 5s, [&] { return gate->entered; }));
  }
  auto stopped = std::async(std::launch::async, [&] { server->stop(); });
  bool bounded = stopped.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(bounded) << "stop() waits for a handler that never returns";
  EXPECT_TRUE(client.waitForClose(3s));
  {
    std::lock_guard lock(gate->mutex);
    gate->released = true;
  }
  gate->changed.notify_all();
  stopped.wait();
  server.reset();
  // The late handler ends on its own thread; its answer is dropped and
  // everything it held (the routes, and so the gate) is released.
  for (int i = 0; i < 500 && gate.use_count() > 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(gate.use_count(), 1);
}

// Servers stopped together (their stops begun one after the other, then
// waited for one after the other) share one grace: a peer that never reads
// holds each for the grace counted from the stop's beginning, so the second
// server's wait is over by the time the first's is, not a grace later.
TEST(ServerLifetime, AStopsGraceCountsFromItsBeginningNotFromTheWaitForIt) {
  HttpServerOptions options = optionsFor(false);
  options.shutdownGrace = 5s;
  auto serverWithSleepingPeer = [&options] {
    Router router;
    router.get("/huge", [](const Request&) {
      return Response(HttpStatus::ok, "text/plain", std::string(kHugeAnswer, 'x'));
    });
    auto server = std::make_unique<HttpServer>(options, std::move(router));
    server->start();
    return server;
  };
  auto first = serverWithSleepingPeer();
  auto second = serverWithSleepingPeer();
  RawClient firstPeer(first->port());
  RawClient secondPeer(second->port());
  for (RawClient* peer : {&firstPeer, &secondPeer}) {
    peer->send("GET /huge HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(peer->readUntil("\r\n\r\n").rfind("HTTP/1.1 200", 0), 0u);  // the rest stays unread
  }
  first->beginStop();
  second->beginStop();
  first->stop();  // its peer holds it for the grace
  const auto secondBegan = std::chrono::steady_clock::now();
  second->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - secondBegan, options.shutdownGrace)
      << "the second server waited a grace of its own after the first";
  EXPECT_TRUE(secondPeer.waitForClose(30s));
}

}  // namespace
}  // namespace qmz
