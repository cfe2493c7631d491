#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "http/Router.hpp"
#include "http/TlsServerContext.hpp"

namespace qmz {

/// A listener that could not start (address in use, bad host text).
class HttpServerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// A peer address's share of a server's connections: room for a phone's
/// parallel requests, its event socket and a stream, far below the cap.
inline constexpr std::size_t kDefaultMaxConnectionsPerAddress = 32;

struct HttpServerOptions {
  /// IPv4 or IPv6 address text to bind ("0.0.0.0", "127.0.0.1").
  std::string host = "127.0.0.1";
  /// 0 picks a free port; port() tells which.
  std::uint16_t port = 0;
  /// HTTPS when set, plain HTTP otherwise.
  std::shared_ptr<TlsServerContext> tls;
  /// Threads that run network I/O (parsing, TLS, WebSocket frames).
  std::size_t ioThreads = 2;
  /// Threads that run route and upgrade handlers.
  std::size_t workerThreads = 8;
  /// How long stop() lets open requests finish and WebSockets close, from
  /// the moment the stop began; after it connections are closed, and
  /// handlers that still run are waited for until as long again has passed,
  /// then left to finish on their own.
  std::chrono::milliseconds shutdownGrace{2000};
  /// How long a request may take to arrive, from its first byte until it is
  /// complete (headers, and its body of at most 16,384 bytes). A client that
  /// trickles bytes is closed when it runs out.
  std::chrono::milliseconds headerTimeout{10000};
  /// How long a keep-alive connection may wait for its next request, and an
  /// answer for the client to take it off the socket. WebSockets are exempt:
  /// they live as long as their owner keeps them.
  std::chrono::milliseconds idleTimeout{60000};
  /// Open connections (WebSockets and TLS handshakes included). While there
  /// is room every connection is admitted. When they are all taken, one
  /// rule for every address: no address keeps more than
  /// maxConnectionsPerAddress places. A connection whose handler runs never
  /// gives its place away, nor one vouched for by a session still valid or
  /// by the token (Request::vouchForConnection) within that session's
  /// maxConnectionsPerAddress; any other may, the longest idle first: a
  /// newcomer whose address holds its share takes its own address's, any
  /// other one of an address holding at least two more such places than
  /// its own (or any, when its own holds none). A connection whose first
  /// request was not read yet keeps its place for a short grace against
  /// another address's newcomer while its address holds no more than its
  /// share. When only running handlers, closing connections or such graces
  /// stand in the way, the newcomer waits a few seconds at most; otherwise
  /// it is closed as soon as it is accepted.
  std::size_t maxConnections = 256;
  /// Open connections one peer address may hold while the server is full;
  /// an address alone may take every place.
  std::size_t maxConnectionsPerAddress = kDefaultMaxConnectionsPerAddress;
  /// Bytes a WebSocket may have waiting to be sent before it is closed as
  /// too slow.
  std::size_t webSocketSendQueueBytes = 1 << 20;
  /// Answer only requests whose Host header names the loopback
  /// (isLoopbackHostHeader); the rest, WebSocket upgrades included, get 421
  /// before any route runs. A WebSocket upgrade that comes from a web page
  /// of another origin (isLoopbackOrigin) gets 403; both close the
  /// connection after the answer. For servers that listen on the loopback
  /// only, where every local program has the same peer address: there is
  /// no share per address, and a full server makes room from the connection
  /// that has waited longest on its client without being kept, whatever its
  /// address (a fresh one last).
  bool loopbackHostOnly = false;
  /// Thread names: "qmz.<name>.io", "qmz.<name>.work" (cut to 15 characters).
  std::string name = "http";
};

/// An HTTP/1.1 server (keep-alive, pipelining, WebSocket) over plain TCP or
/// TLS. Requests are answered in order per connection; handlers run on a
/// worker pool. Bodies over 16,384 bytes are answered 413.
class HttpServer {
 public:
  HttpServer(HttpServerOptions options, Router router);
  ~HttpServer();  // stops
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  /// Binds, listens and starts the threads. Throws HttpServerError.
  void start();

  /// The bound port (after start()).
  std::uint16_t port() const;

  /// Stops accepting and asks every connection to finish: running requests
  /// answer, then close; WebSockets get their close 1001. Returns at once;
  /// stop() then waits for them, its deadlines counted from here, so
  /// servers stopped together close their connections at the same time.
  /// Idempotent.
  void beginStop();

  /// beginStop() unless it was called, then waits for the connections until
  /// the grace period after the stop began, closes whatever is left, waits
  /// for running handlers until a second grace period has passed and joins
  /// every thread. Idempotent.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;  // Asio lives behind this
};

}  // namespace qmz
