// One connection over a transport the test plays the peer of: what it reads
// and whether it keeps its place while an answer waits for its client.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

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

/// Admits a connection from `address` that has been answered once and now
/// waits on its client (past any grace); vouched for when `vouch`, until
/// `ended` is set when given.
detail::ConnectionRegistry::Admission answered(detail::ConnectionRegistry& registry, const std::string& address,
                                               bool vouch = false,
                                               std::shared_ptr<const std::atomic<bool>> ended = nullptr) {
  auto admitted = registry.admit({}, address);
  EXPECT_TRUE(admitted);
  if (!admitted) return {};
  EXPECT_TRUE(admitted->activity->beginRequest());
  if (vouch) registry.vouch(admitted->id, std::move(ended));
  admitted->activity->endRequest();
  return *admitted;
}

/// True when the connection gave its place away.
bool evicted(const detail::ConnectionRegistry::Admission& admission) {
  return !admission.activity->beginRequest();
}

// A full server whose places are all vouched for (each by a session of its
// own, within its share) and wait only on closes their clients caused
// (each answered "Connection: close", the client not yet gone): a newcomer
// waits for one of those places instead of being refused, also when its
// address holds its share or every place. With nothing closing there is no
// room soon.
TEST(ConnectionRegistry, ANewcomerWaitsForAPlaceThatAClosingConnectionFrees) {
  const std::string a = "192.0.2.7", b = "192.0.2.8", c = "192.0.2.9";
  struct Case {
    const char* name;
    std::vector<std::string> holders;  // one place each, in order
    int closing;                       // index of the holder that closes, or -1
    std::string newcomer;
    bool roomSoon;
  };
  const Case cases[] = {
      {"an address alone, one of its own closing", {a, a, a, a}, 3, a, true},
      {"an address alone, nothing closing", {a, a, a, a}, -1, a, false},
      {"over its share, another address's closing", {a, a, a, b}, 3, a, true},
      {"another address, one closing", {a, a, b, b}, 0, c, true},
      {"another address, nothing closing", {a, a, b, b}, -1, c, false},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.name);
    detail::ConnectionRegistry registry(4, 2);
    std::vector<detail::ConnectionRegistry::Admission> held;
    for (const auto& holder : one.holders) {
      held.push_back(answered(registry, holder, true, std::make_shared<std::atomic<bool>>(false)));
    }
    if (one.closing >= 0) held[one.closing].activity->willClose();
    bool roomSoon = !one.roomSoon;
    EXPECT_FALSE(registry.admit({}, one.newcomer, &roomSoon)) << "the server is full";
    EXPECT_EQ(roomSoon, one.roomSoon);
    EXPECT_EQ(registry.size(), 4u) << "nobody made room for it";
  }
}

// One rule for every address on a full server: a newcomer whose address
// holds its share takes the place of its own address's longest-idle
// connection; any other takes one of an address holding at least two more,
// whether that address proved a session or not; a connection vouched for by
// a session keeps its place only while that session lasts, and one vouched
// for without an end (the assistant's token) for good.
TEST(ConnectionRegistry, EveryAddressIsHeldToItsShareAndOnlyALiveSessionKeepsAPlace) {
  const std::string phone = "192.0.2.7", other = "192.0.2.8", newcomer = "192.0.2.9";
  {
    SCOPED_TRACE("the phone's address at its share, its own idle connection beside its session's");
    detail::ConnectionRegistry registry(4, 2);
    auto session = answered(registry, phone, true, std::make_shared<std::atomic<bool>>(false));
    auto preconnect = answered(registry, phone);
    auto others = {answered(registry, other), answered(registry, other)};
    auto admitted = registry.admit({}, phone);
    ASSERT_TRUE(admitted) << "refused beside its own idle connection";
    EXPECT_TRUE(evicted(preconnect));
    EXPECT_FALSE(evicted(session));
    for (const auto& one : others) EXPECT_FALSE(evicted(one)) << "another address paid for the phone's";
  }
  {
    SCOPED_TRACE("an address that proved a session holds more than its share");
    detail::ConnectionRegistry registry(4, 2);
    auto session = answered(registry, phone, true, std::make_shared<std::atomic<bool>>(false));
    auto oldest = answered(registry, phone);
    auto younger = {answered(registry, phone), answered(registry, phone)};
    ASSERT_TRUE(registry.admit({}, newcomer)) << "the proven address made no room";
    EXPECT_TRUE(evicted(oldest)) << "not the longest idle";
    EXPECT_FALSE(evicted(session));
    for (const auto& one : younger) EXPECT_FALSE(evicted(one));
  }
  {
    SCOPED_TRACE("connections of a session that ended");
    detail::ConnectionRegistry registry(2, 2);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto first = answered(registry, phone, true, ended);
    auto second = answered(registry, phone, true, ended);
    EXPECT_FALSE(registry.admit({}, newcomer)) << "a live session's connection gave its place";
    ended->store(true);
    ASSERT_TRUE(registry.admit({}, newcomer)) << "the ended session still keeps its places";
    EXPECT_TRUE(evicted(first));
    EXPECT_FALSE(evicted(second));
  }
  {
    SCOPED_TRACE("the assistant's token");
    detail::ConnectionRegistry registry(1, 1, true);
    answered(registry, "127.0.0.1", true);
    bool roomSoon = true;
    EXPECT_FALSE(registry.admit({}, "127.0.0.1", &roomSoon));
    EXPECT_FALSE(roomSoon);
  }
}

// A connection whose first request was not read yet (its handshake, or a
// request on its way) keeps its place for a short grace against another
// address's newcomer, which waits for it, while its address holds no more
// than its share. Its own address's newcomer waits for nothing: it takes
// the place of one answered that waits on its client first, then of the
// longest-admitted fresh one (on a loopback server every connection is its
// own address's).
TEST(ConnectionRegistry, AFreshConnectionKeepsItsPlaceOnlyAgainstAnotherAddressWithinItsShare) {
  {
    SCOPED_TRACE("beyond its address's share");
    detail::ConnectionRegistry registry(3, 2);
    auto first = registry.admit({}, "192.0.2.7");
    auto second = registry.admit({}, "192.0.2.7");
    auto third = registry.admit({}, "192.0.2.7");
    ASSERT_TRUE(first && second && third);
    ASSERT_TRUE(registry.admit({}, "192.0.2.8")) << "graces kept beyond the share";
    EXPECT_TRUE(evicted(*first)) << "not the longest admitted";
    EXPECT_FALSE(evicted(*second));
  }
  for (bool shared : {true, false}) {
    SCOPED_TRACE(shared ? "loopback" : "device");
    const std::string address = shared ? "127.0.0.1" : "192.0.2.7";
    detail::ConnectionRegistry registry(3, 3, shared);
    auto first = registry.admit({}, address);
    auto second = registry.admit({}, address);
    auto third = registry.admit({}, address);
    ASSERT_TRUE(first && second && third);
    bool roomSoon = false;
    if (!shared) {
      EXPECT_FALSE(registry.admit({}, "192.0.2.8", &roomSoon)) << "another address took a fresh one's place";
      EXPECT_TRUE(roomSoon);
    }

    ASSERT_TRUE(third->activity->beginRequest());
    third->activity->endRequest();
    auto newcomer = registry.admit({}, address, &roomSoon);
    ASSERT_TRUE(newcomer) << "the answered one makes room";
    EXPECT_TRUE(evicted(*third)) << "a fresh one gave its place before the answered one";

    auto next = registry.admit({}, address, &roomSoon);
    ASSERT_TRUE(next) << "its own address's fresh connections kept it out";
    EXPECT_TRUE(evicted(*first)) << "not the longest admitted";
    EXPECT_FALSE(evicted(*second));
    EXPECT_FALSE(evicted(*newcomer));
    EXPECT_EQ(registry.size(), 3u);
  }
}

// An address alone, at the cap: one of its connections was admitted over
// half a second ago and its first request is still not read (a handshake a
// busy server has not finished), another waits on its client after an
// answer, a third closes after its answer. The newcomer takes the closing
// one's place, which is gone in a moment anyway, though the handshake has
// waited longest.
TEST(ConnectionRegistry, AConnectionThatClosesGivesWayBeforeALongHandshake) {
  detail::ConnectionRegistry registry(3, 1);
  const std::string address = "192.0.2.7";
  auto handshake = registry.admit({}, address);
  ASSERT_TRUE(handshake);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // past its grace
  auto closing = answered(registry, address);
  closing.activity->willClose();
  auto idle = answered(registry, address);
  ASSERT_TRUE(registry.admit({}, address)) << "no room made";
  EXPECT_TRUE(evicted(closing)) << "not the closing one";
  EXPECT_FALSE(evicted(*handshake)) << "a handshake under way gave its place before a closing connection";
  EXPECT_FALSE(evicted(idle));
}

// A crowd on one address (a loopback server's every local program, or a
// device's own address at its share) keeps opening connections that say
// nothing. Of the address's fresh connections, the one whose client has
// kept the server waiting the longest gives way to its newcomer: not one
// admitted earlier that the server owes a step (its hello read, the reply
// not yet out; or its bytes still unread in the kernel), and not a crowd
// connection that trickles a byte now and then.
TEST(ConnectionRegistry, OfFreshConnectionsTheOneThatKeptTheServerWaitingLongestGivesWay) {
  enum class First { serverOwesIt, bytesUnread, trickles };
  struct Case {
    const char* name;
    First first;
    bool firstGoes;
  };
  const Case cases[] = {
      {"its hello was read, the server owes the reply", First::serverOwesIt, false},
      {"its request waits unread", First::bytesUnread, false},
      {"it trickles a byte now and then", First::trickles, true},
  };
  for (const Case& one : cases) {
    for (bool shared : {true, false}) {
      SCOPED_TRACE(std::string(one.name) + (shared ? ", loopback" : ", device"));
      const std::string address = shared ? "127.0.0.1" : "192.0.2.7";
      detail::ConnectionRegistry registry(4, 4, shared);
      int pair[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
      auto firstWait = std::make_shared<detail::ClientWait>(pair[0]);
      auto first = registry.admit({}, address, nullptr, firstWait);
      ASSERT_TRUE(first);
      switch (one.first) {
        case First::serverOwesIt:
          firstWait->readStarted();
          firstWait->readEnded(300);
          break;
        case First::bytesUnread:
          firstWait->readStarted();
          ASSERT_EQ(::write(pair[1], "GET /", 5), 5);
          break;
        case First::trickles:
          for (int i = 0; i < 3; ++i) {
            firstWait->readStarted();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            firstWait->readEnded(1);
          }
          firstWait->readStarted();
          break;
      }
      std::vector<detail::ConnectionRegistry::Admission> crowd;
      for (int i = 0; i < 3; ++i) {
        auto silent = registry.admit({}, address, nullptr, std::make_shared<detail::ClientWait>(-1));
        ASSERT_TRUE(silent);
        crowd.push_back(*silent);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ASSERT_TRUE(registry.admit({}, address, nullptr, std::make_shared<detail::ClientWait>(-1)));
      EXPECT_EQ(evicted(*first), one.firstGoes);
      EXPECT_EQ(evicted(crowd[0]), !one.firstGoes) << "not the crowd's longest-waiting";
      EXPECT_FALSE(evicted(crowd[1]));
      ::close(pair[0]);
      ::close(pair[1]);
    }
  }
}

// A connection evicted lets go of its descriptor only once its close has
// run: an address that opens connections faster than the server closes
// those it evicted waits for those closes beyond a bound, rather than
// taking one descriptor more each time.
TEST(ConnectionRegistry, EvictionsWaitForTheClosesUnderWay) {
  detail::ConnectionRegistry registry(1, 1);
  std::vector<std::uint64_t> evictedIds;
  auto held = registry.admit({}, "192.0.2.7");
  ASSERT_TRUE(held);
  bool roomSoon = false;
  std::optional<detail::ConnectionRegistry::Admission> next;
  while ((next = registry.admit({}, "192.0.2.7", &roomSoon))) {
    evictedIds.push_back(held->id);  // evicted, its close not run yet
    held = next;
    ASSERT_LT(evictedIds.size(), 1000u) << "no bound on the closes under way";
  }
  EXPECT_TRUE(roomSoon);
  EXPECT_GE(evictedIds.size(), 16u);
  registry.remove(evictedIds.front());  // one close ran
  EXPECT_TRUE(registry.admit({}, "192.0.2.7"));
}

// A session (or the token) keeps its share of places for good, the ones it
// used last; its connections beyond that give way like any other, the
// longest idle first, to another address's newcomer or its own.
TEST(ConnectionRegistry, ASessionKeepsOnlyItsShareOfPlaces) {
  for (bool shared : {true, false}) {
    SCOPED_TRACE(shared ? "the token on a loopback server" : "a session on a device server");
    const std::string device = shared ? "127.0.0.1" : "192.0.2.7";
    const std::vector<std::string> newcomers =
        shared ? std::vector<std::string>(3, "127.0.0.1") : std::vector<std::string>{"192.0.2.8", "192.0.2.9", "192.0.2.10"};
    auto ended = shared ? nullptr : std::make_shared<std::atomic<bool>>(false);
    detail::ConnectionRegistry registry(4, 2, shared);
    std::vector<detail::ConnectionRegistry::Admission> held;
    for (int i = 0; i < 4; ++i) held.push_back(answered(registry, device, true, ended));
    // The oldest is used again: of the four, the second is the longest idle.
    ASSERT_TRUE(held[0].activity->beginRequest());
    held[0].activity->endRequest();

    for (int i : {1, 2}) {
      auto admitted = registry.admit({}, newcomers[i - 1]);
      ASSERT_TRUE(admitted) << "the session kept more than its share";
      EXPECT_TRUE(evicted(held[i])) << "not the longest idle";
      ASSERT_TRUE(admitted->activity->beginRequest());  // its handler runs
    }
    EXPECT_FALSE(registry.admit({}, newcomers[2])) << "the session's share was taken";
    EXPECT_FALSE(evicted(held[0]));
    EXPECT_FALSE(evicted(held[3]));
  }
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
