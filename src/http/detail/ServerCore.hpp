#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>

#include "http/HttpServer.hpp"
#include "http/Router.hpp"
#include "http/WorkerPool.hpp"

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

/// The open connections of one server, so stop() can end them.
class ConnectionRegistry {
 public:
  std::uint64_t add(std::weak_ptr<LiveConnection> connection);
  void remove(std::uint64_t id);
  std::vector<std::shared_ptr<LiveConnection>> live();
  /// Connections added and not yet removed.
  std::size_t size();
  /// True when every connection was removed within `limit`.
  bool waitUntilEmpty(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;                              // signalled on remove
  std::map<std::uint64_t, std::weak_ptr<LiveConnection>> open_;  // by id
  std::uint64_t nextId_ = 1;
};

/// What every connection of one server shares.
struct ServerCore {
  ServerCore(HttpServerOptions options, Router router)
      : options(std::move(options)),
        router(std::move(router)),
        workers(this->options.workerThreads, "qmz." + this->options.name + ".work") {}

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
  std::atomic<bool> stopping{false};

 private:
  std::mutex ioMutex_;   // orders post() against endIo()
  bool ioEnded_ = false;  // the I/O context will not run again
};

}  // namespace qmz::detail
