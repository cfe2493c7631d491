// One connection over a transport the test plays the peer of: what it reads
// and whether it keeps its place while an answer waits for its client.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "FakeTransport.hpp"
#include "http/Router.hpp"
#include "http/detail/HttpConnection.hpp"
#include "http/detail/ServerCore.hpp"

namespace qmz {
namespace {

const std::string kHealth = "GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n";

/// A server core with one connection over a fake transport; everything runs
/// on the test's thread (handlers inline, no deadline fires).
class OneConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    HttpServerOptions options;
    options.headerTimeout = std::chrono::hours(1);
    options.idleTimeout = std::chrono::hours(1);
    options.maxConnections = 1;
    Router router;
    router.get("/v1/health", [this](const Request&) {
      ++handled;
      return HttpStatus::ok;
    });
    core = std::make_shared<detail::ServerCore>(options, std::move(router), true);
    transport = std::make_shared<fuzz::FakeTransport>(io, false);
    auto connection = std::make_shared<detail::HttpConnection>(core, transport);
    ASSERT_EQ(connection->admit(), detail::HttpConnection::Admission::admitted);
    connection->start();
    settle();
  }

  void TearDown() override {
    core->stopping.store(true);
    for (auto& live : core->registry.live()) live->forceClose();
    settle();
    core->workers.stop();
    core->endIo();
    settle();
  }

  void settle() {
    while (io->poll() != 0) {
    }
  }

  std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>();
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(*io);
  std::shared_ptr<detail::ServerCore> core;
  std::shared_ptr<fuzz::FakeTransport> transport;
  int handled = 0;
};

// A client that pipelines and never reads gets one answer made at a time,
// and the connection takes little of what it sends until the socket has
// taken that answer.
TEST_F(OneConnection, AClientThatPipelinesWithoutReadingIsReadLittle) {
  std::string pipelined;
  for (int i = 0; i < 2000; ++i) pipelined += kHealth;  // 76 KB
  std::size_t taken = 0;
  while (std::size_t n = transport->deliver(std::string_view(pipelined).substr(taken))) {
    taken += n;
    settle();
  }
  EXPECT_EQ(handled, 1);
  EXPECT_TRUE(transport->writing());
  EXPECT_FALSE(transport->reading());
  EXPECT_LE(taken, 32u * 1024) << "about two reads' worth";
  // Each answer the client takes lets the next one be made.
  for (int answered = 2; answered <= 4; ++answered) {
    transport->finishWrite(false);
    settle();
    EXPECT_EQ(handled, answered);
    EXPECT_TRUE(transport->writing());
  }
}

// The same connection gives its place to a newcomer from another address
// while its answer waits (the server holds one place here).
TEST_F(OneConnection, AnAnswerWaitingForItsClientGivesItsPlaceAway) {
  ASSERT_EQ(transport->deliver(kHealth), kHealth.size());
  settle();
  ASSERT_TRUE(transport->writing());
  auto newcomer = core->registry.admit({}, "192.0.2.8");
  ASSERT_TRUE(newcomer.has_value());
  settle();
  EXPECT_FALSE(transport->writing());  // closed: the write ended with it
  EXPECT_EQ(core->registry.sizeFor("192.0.2.7"), 0u);
  core->registry.remove(newcomer->id);
}

// A full server whose places wait only on closes its clients caused (each
// answered "Connection: close", the client not yet gone): a newcomer waits
// for one of those places instead of being refused, also when its address
// holds its share or every place. With nothing closing there is no room soon.
TEST(ConnectionRegistry, ANewcomerWaitsForAPlaceThatAClosingConnectionFrees) {
  const std::string a = "192.0.2.7", b = "192.0.2.8", c = "192.0.2.9";
  struct Case {
    const char* name;
    std::vector<std::string> holders;  // one place each, in order
    int closing;                       // index of the holder that closes, or -1
    bool trusted;                      // every holder proved a session
    std::string newcomer;
    bool roomSoon;
  };
  const Case cases[] = {
      {"an address alone, one of its own closing", {a, a, a, a}, 3, false, a, true},
      {"an address alone, nothing closing", {a, a, a, a}, -1, false, a, false},
      {"over its share, another address's closing", {a, a, a, b}, 3, false, a, true},
      {"a newcomer beside vouched-for connections, one closing", {a, a, b, b}, 0, true, c, true},
      {"a newcomer beside vouched-for connections", {a, a, b, b}, -1, true, c, false},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.name);
    detail::ConnectionRegistry registry(4, 2);
    std::vector<detail::ConnectionRegistry::Admission> held;
    for (const auto& holder : one.holders) {
      auto admitted = registry.admit({}, holder);
      ASSERT_TRUE(admitted);
      // Each answered once: waiting on its client from here.
      ASSERT_TRUE(admitted->activity->beginRequest());
      if (one.trusted) registry.vouch(admitted->id);
      admitted->activity->endRequest();
      held.push_back(*admitted);
    }
    if (one.closing >= 0) held[one.closing].activity->willClose();
    bool roomSoon = !one.roomSoon;
    EXPECT_FALSE(registry.admit({}, one.newcomer, &roomSoon)) << "the server is full";
    EXPECT_EQ(roomSoon, one.roomSoon);
    EXPECT_EQ(registry.size(), 4u) << "nobody made room for it";
  }
}

// On a loopback server one local client that opens connections faster than
// the server reads their requests: a newcomer takes no place of a connection
// accepted a moment ago whose first request was not read yet, it waits; a
// connection that was answered and waits on its client gives its place.
TEST(ConnectionRegistry, OnALoopbackServerANewcomerLeavesAConnectionItsFirstRequest) {
  detail::ConnectionRegistry registry(2, 32, true);
  auto first = registry.admit({}, "127.0.0.1");
  auto second = registry.admit({}, "127.0.0.1");
  ASSERT_TRUE(first && second);
  bool roomSoon = false;
  EXPECT_FALSE(registry.admit({}, "127.0.0.1", &roomSoon)) << "it took the place of one not yet read";
  EXPECT_TRUE(roomSoon);

  ASSERT_TRUE(second->activity->beginRequest());
  second->activity->endRequest();
  auto newcomer = registry.admit({}, "127.0.0.1", &roomSoon);
  ASSERT_TRUE(newcomer) << "the answered one makes room";
  EXPECT_FALSE(second->activity->beginRequest()) << "the answered one gave its place away";
  EXPECT_TRUE(first->activity->beginRequest());
  EXPECT_EQ(registry.size(), 2u);
}

// A phone (its address proved a session) gets a place on a full server also
// when its address holds its share already: several phones behind one
// address, each with its event socket and requests.
TEST(ConnectionRegistry, APhoneGetsAPlaceBeyondItsAddressShare) {
  detail::ConnectionRegistry registry(4, 2);
  const std::string phone = "192.0.2.7", other = "192.0.2.8";
  auto proven = registry.admit({}, phone);
  ASSERT_TRUE(proven);
  registry.vouch(proven->id);
  ASSERT_TRUE(registry.admit({}, phone));
  ASSERT_TRUE(registry.admit({}, other));
  ASSERT_TRUE(registry.admit({}, other));
  EXPECT_TRUE(registry.admit({}, phone)) << "refused for the share of its address";
  EXPECT_EQ(registry.sizeFor(phone), 3u);
  EXPECT_EQ(registry.size(), 4u);
  EXPECT_TRUE(registry.admit({}, "192.0.2.9")) << "the other address makes room";
  EXPECT_EQ(registry.sizeFor(phone), 3u) << "the phone's connections make no room";
}

// An address alone handshakes as many at a time as it likes. Once another
// address handshakes too, it gets a few at a time, in arrival order, while
// the other's start at once; left alone again, whatever waits starts.
TEST(HandshakeTurns, AnAddressHandshakesAFewAtATimeOnlyBesideAnother) {
  detail::HandshakeTurns turns(2);
  std::vector<std::string> started;
  auto starting = [&](std::string name) { return [&started, name] { started.push_back(name); }; };
  for (const char* name : {"a1", "a2", "a3"}) turns.enter("192.0.2.7", starting(name));
  EXPECT_EQ(started, (std::vector<std::string>{"a1", "a2", "a3"}));
  turns.enter("192.0.2.8", starting("b1"));
  for (const char* name : {"a4", "a5", "a6"}) turns.enter("192.0.2.7", starting(name));
  EXPECT_EQ(started.back(), "b1");

  turns.leave("192.0.2.7");
  EXPECT_EQ(started.back(), "a4") << "a waiting start takes over the turn";
  turns.leave("192.0.2.8");
  EXPECT_EQ(started, (std::vector<std::string>{"a1", "a2", "a3", "b1", "a4", "a5", "a6"}));
  for (int i = 0; i < 5; ++i) turns.leave("192.0.2.7");

  // Done and forgotten: a fresh round, and a start waiting on stop never runs.
  turns.enter("192.0.2.8", starting("b2"));
  turns.enter("192.0.2.7", starting("a7"));
  turns.enter("192.0.2.7", starting("a8"));
  turns.enter("192.0.2.7", starting("a9"));
  EXPECT_EQ(started.back(), "a8");
  turns.clear();
  turns.leave("192.0.2.7");
  EXPECT_EQ(started.back(), "a8") << "a start waiting when the server stopped never runs";
}

}  // namespace
}  // namespace qmz
