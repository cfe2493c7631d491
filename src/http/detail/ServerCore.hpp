#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>

#include "http/HttpServer.hpp"
#include "http/Router.hpp"
#include "http/WorkerPool.hpp"
#include "http/detail/ClientWait.hpp"

namespace qmz::detail {

/// An open connection (HTTP or WebSocket) the server may have to end.
class LiveConnection {
 public:
  virtual ~LiveConnection() = default;
  /// Finish what is under way, then close (WebSockets: close 1001).
  virtual void beginShutdown() = 0;
  /// Close now.
  virtual void forceClose() = 0;
};

/// Whether a connection may give its place to a newcomer. Shared by the
/// connection (on its strand) and the registry (on any I/O thread), hence
/// atomic: a connection claims it before it handles a request, the registry
/// before it evicts, and only one of them wins.
///
/// Only a running handler holds a place. Once the answer is made, what is
/// left waits on the client alone: to take the answer off the socket, then
/// to send its next request. A client that never reads would otherwise keep
/// its place for good with one request. A WebSocket waits on its client
/// too. Whether a vouched-for connection keeps its place is the registry's
/// to say (ConnectionRegistry::vouch).
class ConnectionActivity {
 public:
  /// A request is starting: false when the connection was evicted already.
  bool beginRequest();
  /// The answer is made (or written): from now on the connection waits on
  /// its client and may give its place away, the longest-waiting first.
  void endRequest();
  /// The connection became a WebSocket: it waits on its client from now on.
  void upgrade();
  /// The connection closes once its answer is out: its place is free soon.
  void willClose();

 private:
  friend class ConnectionRegistry;
  /// idle: waits on its client; active: a handler runs.
  enum State : int { idle, active, evicted };
  /// Takes an idle connection for eviction; false when it is not idle.
  bool tryEvict();

  std::atomic<int> state_{idle};
  std::atomic<bool> upgraded_{false};
  std::atomic<bool> closing_{false};
  std::atomic<std::int64_t> idleSince_{now()};  // steady clock, nanoseconds; ranks the idle
  const std::int64_t admittedAt_ = now();        // steady clock, nanoseconds
  std::atomic<bool> asked_{false};               // a request of it was read (or it upgraded)

  static std::int64_t now();
};

/// The open connections of one server, so stop() can end them, and the
/// share of them each peer address holds.
///
/// While there is room every connection is admitted: an address alone gets
/// the whole server. A full server makes room for a newcomer by one rule
/// for every address: no address keeps more than its share while others
/// want places. A connection whose handler runs never gives its place away,
/// nor one vouched for by a session that is still valid (or by the
/// assistant's token), as far as the session's share goes: of a session's
/// connections beyond it, those it used last are kept and the rest count as
/// any other. Any other one may give its place, the longest idle first:
/// - a newcomer whose address holds its share takes the place of its own
///   address's longest-idle connection (so a phone's app gets in beside
///   its own browser's preconnects and whatever else its address holds);
/// - any other newcomer takes one of an address that holds at least two
///   more places that may change hands than the newcomer's (or any, when
///   the newcomer's holds none), the address holding the most first; kept
///   places do not count here, since they are never taken back. With a margin of one the two
///   addresses would swap places, the client that lost its connection
///   taking one back, and addresses that all want more than their share
///   would evict one another for ever, each reconnect starting its work
///   afresh.
/// A fresh connection (its first request not read yet: its handshake, or a
/// client that connected a moment ago) keeps its place for a short grace
/// against another address's newcomer, which can wait, while its address
/// holds no more than its share. Against its own address's newcomer it
/// keeps none: the newcomer is as likely the connection that matters, and
/// one that waited behind its address's fresh connections would wait for
/// ever on a client that opens them faster than graces end (as would
/// another address's newcomer, were graces kept beyond the share).
/// A connection never asked that the server owes a step (between its reads,
/// its handshake or its first request in the server's hands; or what its
/// client sent, a byte or with TLS a whole record, waits unread in the
/// kernel) gives way after every one that waits on its client, and only
/// when the newcomer cannot wait for another place: the server is busy with
/// it for a moment, as with a running handler. Of those alike, fresh
/// connections give way last, the one whose client has kept the server
/// waiting the longest first (ClientWait: time the server owes does not
/// count, so a busy server's slow handshake does not look idle beside the
/// silent connections of a crowd that turns over its own, and a client that
/// trickles its bytes waits between them as long as one that sends none);
/// of those the server owes, the longest-admitted. One that closes after
/// its answer goes first of all: it is gone in a moment anyway, while one
/// admitted long ago and never asked may be a handshake that a busy server
/// has not finished (an address alone that turns connections over faster
/// than the server reaps its closes would else lose its own
/// handshakes to its next connections). A connection whose handler runs is
/// only busy for a moment, one that closes after its answer is gone in a
/// moment and a fresh one's grace is short: the newcomer may wait for any
/// of them (see admit()), for a closing one also when its address holds its
/// share, since the place it frees goes to whoever asks then. So may it
/// while many evicted connections have not closed yet: each holds its
/// descriptor until its strand runs.
///
/// With `sharedAddress` (a loopback server, where every local program has
/// the same address) there is no share: every connection is the
/// newcomer's own address's, and it takes the place of the longest-idle
/// one that may give it.
class ConnectionRegistry {
 public:
  ConnectionRegistry(std::size_t maxConnections, std::size_t maxPerAddress, bool sharedAddress = false)
      : maxConnections_(maxConnections), maxPerAddress_(maxPerAddress), sharedAddress_(sharedAddress) {}

  struct Admission {
    std::uint64_t id;
    std::shared_ptr<ConnectionActivity> activity;
  };

  /// Admits a newly accepted connection from `address` (may evict another
  /// one, see above); nothing when no place can be made. Then `roomSoon`,
  /// when given, tells whether a place could be made once a connection
  /// whose handler runs now is done, one that closes after its answer has
  /// closed, or a fresh one's grace is over. `wait` (its transport's) tells
  /// how long the server has waited on its client; without it, all its
  /// time since admission counts.
  std::optional<Admission> admit(std::weak_ptr<LiveConnection> connection, const std::string& address,
                                 bool* roomSoon = nullptr, std::shared_ptr<ClientWait> wait = nullptr);
  /// A request of connection `id` proved a session (or the token): the
  /// connection keeps its place until `ended` is set, for good without one,
  /// as far as that session's share goes (see above).
  void vouch(std::uint64_t id, std::shared_ptr<const std::atomic<bool>> ended = nullptr);
  /// The entry `id` now belongs to `connection` (an upgraded socket).
  void handOver(std::uint64_t id, std::weak_ptr<LiveConnection> connection);
  void remove(std::uint64_t id);
  std::vector<std::shared_ptr<LiveConnection>> live();
  /// Connections that hold a place: admitted, not removed, not evicted.
  std::size_t size();
  /// Places held by connections from `address`.
  std::size_t sizeFor(const std::string& address);
  /// True when every connection was removed within `limit`.
  bool waitUntilEmpty(std::chrono::milliseconds limit);

 private:
  struct Entry {
    std::weak_ptr<LiveConnection> connection;
    std::string address;
    std::shared_ptr<ConnectionActivity> activity;
    bool holdsPlace = true;  // false once evicted: its place went to a newcomer
    bool vouched = false;    // a request proved a session (or the token)
    std::shared_ptr<const std::atomic<bool>> vouchEnded;  // set once that session ended; none: never
    std::shared_ptr<ClientWait> wait;  // how long the server waited on its client; none: unknown
  };

  /// The connections that keep their places whatever comes: of those
  /// vouched for by what still holds, each session's (and the token's)
  /// share, the ones it used last.
  std::set<const Entry*> keptLocked() const;
  /// A connection that may make room, as the order of who gives way sees it.
  struct Candidate {
    std::uint64_t id;
    std::shared_ptr<ClientWait> wait;
    std::tuple<bool, bool, std::size_t> tier;  // past its grace, closes after its answer, places of its address
    bool serverTurn;                           // known without the kernel: busy with what it read
    std::int64_t waited;                       // on its client
    std::int64_t age;                          // since admitted, or since its last answer
  };
  /// The connections that may make room for a newcomer from `address`,
  /// which holds `held` places, the first to give way first as far as the
  /// registry knows; empty when none may.
  std::vector<Candidate> victimOrderLocked(const std::string& address, std::size_t held, bool* roomSoon);
  /// Of `order`, the one to give way once the kernel was asked whose turn
  /// each waits for (called without the lock); nothing when the server owes
  /// each one a step and the newcomer `canWait` for another place.
  static std::optional<std::uint64_t> pickVictim(const std::vector<Candidate>& order, bool canWait);
  /// Takes connection `id`'s place when it may still give it.
  bool evictLocked(std::uint64_t id, std::shared_ptr<LiveConnection>& victim);
  /// Whether a connection holding a place closes after its answer.
  bool closingLocked() const;
  void releasePlaceLocked(Entry& entry);

  const std::size_t maxConnections_;  // places in all
  const std::size_t maxPerAddress_;   // places one address (or session) may hold when others want some
  const bool sharedAddress_;          // every client has the same address: no shares
  std::mutex mutex_;
  std::condition_variable changed_;            // signalled on remove
  std::map<std::uint64_t, Entry> open_;        // by id
  std::map<std::string, std::size_t> places_;  // places held, by address (no zeros)
  std::size_t placesHeld_ = 0;                 // sum of places_
  std::uint64_t nextId_ = 1;
};

/// TLS handshakes at most `perAddress` at a time per peer address while
/// another address handshakes too; the other connections of an address wait
/// their turn in arrival order. An address that opens connections by the
/// hundred then takes no more of the I/O threads' handshake work than one
/// that opens a few, and a newcomer's handshake starts at once. An address
/// alone handshakes as many at a time as it likes.
class HandshakeTurns {
 public:
  explicit HandshakeTurns(std::size_t perAddress) : perAddress_(perAddress) {}

  /// Calls `start` now (on this thread) when `address` has a turn free, else
  /// once one of its handshakes has ended. `start` must be short.
  void enter(const std::string& address, std::function<void()> start);
  /// A handshake of `address` that entered has ended, either way.
  void leave(const std::string& address);
  /// Drops every start still waiting (the server has stopped).
  void clear();

 private:
  struct Turns {
    std::size_t running = 0;
    std::deque<std::function<void()>> waiting;
  };
  const std::size_t perAddress_;
  std::mutex mutex_;
  std::map<std::string, Turns> byAddress_;  // addresses with a handshake running
};

/// TLS handshakes one peer address may have running at once: a phone's
/// parallel connections after a reconnect.
inline constexpr std::size_t kHandshakesPerAddress = 4;

/// What every connection of one server shares.
struct ServerCore {
  /// Handlers run on `options.workerThreads` threads (at least one); with
  /// `inlineHandlers` they run on the I/O thread that dispatches them, which
  /// only a single-threaded harness wants.
  ServerCore(HttpServerOptions options, Router router, bool inlineHandlers = false)
      : options(std::move(options)),
        router(std::move(router)),
        workers(inlineHandlers ? 0 : std::max<std::size_t>(1, this->options.workerThreads),
                "qmz." + this->options.name + ".work"),
        registry(this->options.maxConnections, this->options.maxConnectionsPerAddress,
                 this->options.loopbackHostOnly),
        handshakes(kHandshakesPerAddress) {}

  /// Queues `handler` on `executor` (a connection's strand) unless the I/O
  /// has ended for good. After stop() nothing runs the queue any more, and a
  /// handler left in it would keep its connection, the socket and the I/O
  /// context alive for ever; so a late one is dropped here instead.
  template <class Handler>
  void post(const asio::any_io_executor& executor, Handler&& handler) {
    std::lock_guard lock(ioMutex_);
    if (ioEnded_) return;
    asio::post(executor, std::forward<Handler>(handler));
  }

  /// From now on post() drops what it is given (stop(), after the last run).
  void endIo() {
    std::lock_guard lock(ioMutex_);
    ioEnded_ = true;
  }

  HttpServerOptions options;
  Router router;
  WorkerPool workers;
  ConnectionRegistry registry;
  HandshakeTurns handshakes;
  std::atomic<bool> stopping{false};

 private:
  std::mutex ioMutex_;   // orders post() against endIo()
  bool ioEnded_ = false;  // the I/O context will not run again
};

}  // namespace qmz::detail
