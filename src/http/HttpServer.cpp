#include "http/HttpServer.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "base/ThreadName.hpp"
#include "http/detail/HttpConnection.hpp"
#include "http/detail/ServerCore.hpp"
#include "http/detail/Transport.hpp"

namespace qmz {

namespace {

/// What a stop gives closing that cannot wait: connections closed by force
/// to go, idle workers to end.
constexpr std::chrono::milliseconds kClosingMoment{200};

}  // namespace

using detail::HttpConnection;
using detail::IoContextPtr;
using detail::ServerCore;

struct HttpServer::Impl {
  Impl(HttpServerOptions options, Router router)
      : io(std::make_shared<asio::io_context>()),
        core(std::make_shared<ServerCore>(std::move(options), std::move(router))),
        ioWork(io->get_executor()),
        acceptor(acceptIo),
        acceptRetry(acceptIo),
        parkedRetry(acceptIo) {}

  // Accepting runs on a thread of its own, never behind the I/O threads'
  // request work: the kernel's queue of new connections is emptied as fast
  // as peers fill it, so a newcomer waits behind no crowd of connections
  // that the registry will refuse at once anyway.
  void accept() {
    acceptor.async_accept(asio::make_strand(io->get_executor()),
                          [this](const std::error_code& ec, asio::ip::tcp::socket socket) {
      if (ec == asio::error::operation_aborted || core->stopping.load()) return;
      if (!ec) {
        onAccepted(std::move(socket));
        accept();
        return;
      }
      // Out of descriptors or memory: try again a little later instead of
      // spinning on the same error.
      acceptRetry.expires_after(std::chrono::milliseconds(100));
      acceptRetry.async_wait([this](const std::error_code& waited) {
        if (!waited && !core->stopping.load()) accept();
      });
    });
  }

  void onAccepted(asio::ip::tcp::socket socket) {
    // The connection asks the registry for a place as it starts: one peer's
    // connections may not take every place, nor every descriptor.
    std::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    std::optional<std::string> peer;
    auto endpoint = socket.remote_endpoint(ignored);
    if (!ignored) peer = endpoint.address().to_string();
    const std::string address = peer.value_or("");
    std::shared_ptr<detail::Transport> transport =
        core->options.tls
            ? detail::makeTlsTransport(io, std::move(socket), std::move(peer), core->options.tls)
            : detail::makePlainTransport(io, std::move(socket), std::move(peer));
    admitOrPark(std::make_shared<HttpConnection>(core, std::move(transport)), address);
  }

  // A newcomer for whom a place can be made as soon as a running handler is
  // done (or another address's fresh connection's grace is over) waits a
  // moment for it, asked again every few milliseconds, rather than being
  // closed with its first bytes unread (a reset). A bounded number in all;
  // when they are all taken, the newcomer's own address gives up its
  // longest-waiting one for it, or an address with more than a few waiting
  // gives up its longest-waiting for an address with fewer, or else the
  // newcomer is refused (see makeParkingRoom). No newcomer waits for its
  // own address's graces (see ConnectionRegistry), so a crowd opening
  // connections faster than graces end fills no queue against its own
  // address's next connection.
  static constexpr std::size_t kParkedPerAddress = 4;
  static constexpr std::size_t kMaxParked = 64;
  static constexpr std::chrono::milliseconds kParkedRetry{10};
  static constexpr std::chrono::seconds kParkedLimit{3};

  struct Parked {
    std::shared_ptr<HttpConnection> connection;
    std::string address;
    std::chrono::steady_clock::time_point since;
  };

  void admitOrPark(std::shared_ptr<HttpConnection> connection, const std::string& address,
                   std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now()) {
    if (settled(connection, address, connection->admit())) return;
    if (std::chrono::steady_clock::now() - since > kParkedLimit) {
      connection->refuse();
      return;
    }
    if (parked.size() >= kMaxParked && !makeParkingRoom(address)) {
      connection->refuse();
      return;
    }
    parked.push_back(Parked{std::move(connection), address, since});
    if (parked.size() == 1) {
      parkedRetry.expires_after(kParkedRetry);
      parkedRetry.async_wait([this](const std::error_code& ec) {
        if (!ec && !core->stopping.load()) retryParked();
      });
    }
  }

  /// True when `admission` settled the connection's fate: started (its
  /// handshake in turn) or refused.
  bool settled(const std::shared_ptr<HttpConnection>& connection, const std::string& address,
               HttpConnection::Admission admission) {
    switch (admission) {
      case HttpConnection::Admission::admitted:
        core->handshakes.enter(address, [connection] { connection->start(); });
        return true;
      case HttpConnection::Admission::refused:
        return true;
      case HttpConnection::Admission::later:
        break;
    }
    return false;
  }

  /// Makes room in a full queue for a newcomer from `address`: the address
  /// with the most waiting gives up one when that address is the
  /// newcomer's own, or when it has more than a few waiting and more than
  /// `address`; false when none does. Within one address it gives up the
  /// longest-waiting of those whose clients have sent nothing yet, else its
  /// longest-waiting: one whose client's bytes wait has done its part, and
  /// the newcomer is the one whose client is surely still there; the
  /// longest-waiting is the one most likely given up already (a reset, a
  /// preconnect dropped) and nearest its limit anyway. Refusing the
  /// newcomer instead would refuse a phone's or the assistant's every
  /// request that came while a crowd on its address kept the queue full.
  bool makeParkingRoom(const std::string& address) {
    std::map<std::string, std::size_t> waiting;
    for (const auto& one : parked) ++waiting[one.address];
    auto most = std::max_element(waiting.begin(), waiting.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
    if (most == waiting.end()) return false;
    const std::size_t own = waiting.count(address) != 0 ? waiting[address] : 0;
    const bool mine = own == most->second;
    if (!mine && (most->second <= kParkedPerAddress || most->second <= own + 1)) return false;
    const std::string giver = mine ? address : most->first;
    auto given = parked.end();
    for (auto one = parked.begin(); one != parked.end(); ++one) {
      if (one->address != giver) continue;
      if (given == parked.end()) given = one;
      if (!one->connection->clientMessageUnread()) {
        given = one;
        break;
      }
    }
    given->connection->refuse();
    parked.erase(given);
    return true;
  }

  void retryParked() {
    std::deque<Parked> waiting;
    waiting.swap(parked);
    for (auto& one : waiting) admitOrPark(std::move(one.connection), one.address, one.since);
  }

  /// On stop, once the accept thread has ended.
  void refuseParked() {
    parkedRetry.cancel();
    for (auto& one : parked) one.connection->refuse();
    parked.clear();
  }

  /// Stops accepting and asks every open connection to finish; once only,
  /// under `lifecycle`.
  void beginStop() {
    if (!started || stopBegun) return;
    stopBegun = true;
    stopBegan = std::chrono::steady_clock::now();
    core->stopping.store(true);
    asio::post(acceptIo, [this] {
      std::error_code ignored;
      acceptor.close(ignored);
      acceptRetry.cancel();
    });
    acceptThread.join();
    // An accept that completed after `stopping` was set left the thread
    // without work, and so perhaps before it ran the close: close here, now
    // that nothing else touches the acceptor. No connection is accepted any
    // more.
    {
      std::error_code ignored;
      acceptor.close(ignored);
      acceptRetry.cancel();
    }
    refuseParked();
    for (auto& connection : core->registry.live()) connection->beginShutdown();
  }

  IoContextPtr io;                     // shared with every socket
  std::shared_ptr<ServerCore> core;    // router, workers, open connections
  // The I/O threads wait for connections until stop(), also with none open.
  asio::executor_work_guard<asio::io_context::executor_type> ioWork;
  asio::io_context acceptIo;           // the acceptor's own
  asio::ip::tcp::acceptor acceptor;
  asio::steady_timer acceptRetry;      // paces accepting after a failure
  std::deque<Parked> parked;           // newcomers waiting for a place, oldest first
  asio::steady_timer parkedRetry;      // asks again for their places
  std::thread acceptThread;
  std::vector<std::thread> ioThreads;
  std::uint16_t boundPort = 0;
  std::mutex lifecycle;                // serialises start() and stop()
  bool started = false;
  bool stopBegun = false;              // no more accepting; connections asked to finish
  std::chrono::steady_clock::time_point stopBegan;  // when, for the stop's deadlines
  bool stopped = false;
};

HttpServer::HttpServer(HttpServerOptions options, Router router)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(router))) {}

HttpServer::~HttpServer() { stop(); }

void HttpServer::start() {
  std::lock_guard lock(impl_->lifecycle);
  if (impl_->started) return;
  const auto& options = impl_->core->options;
  std::error_code ec;
  auto address = asio::ip::make_address(options.host, ec);
  if (ec) throw HttpServerError("cannot listen on \"" + options.host + "\": " + ec.message());
  asio::ip::tcp::endpoint endpoint(address, options.port);
  auto& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::error_code ignored;
    acceptor.close(ignored);
    throw HttpServerError("cannot listen on " + options.host + ":" +
                          std::to_string(options.port) + ": " + ec.message());
  }
  impl_->boundPort = acceptor.local_endpoint().port();
  impl_->started = true;
  impl_->accept();
  impl_->acceptThread = std::thread([impl = impl_.get(), name = "qmz." + options.name + ".gate"] {
    setCurrentThreadName(name);
    impl->acceptIo.run();
  });
  std::size_t threads = options.ioThreads == 0 ? 1 : options.ioThreads;
  for (std::size_t i = 0; i < threads; ++i) {
    impl_->ioThreads.emplace_back([io = impl_->io, name = "qmz." + options.name + ".io"] {
      setCurrentThreadName(name);
      io->run();
    });
  }
}

std::uint16_t HttpServer::port() const { return impl_->boundPort; }

void HttpServer::beginStop() {
  std::lock_guard lock(impl_->lifecycle);
  impl_->beginStop();
}

void HttpServer::stop() {
  std::lock_guard lock(impl_->lifecycle);
  if (!impl_->started || impl_->stopped) return;
  impl_->beginStop();
  impl_->stopped = true;
  auto& core = *impl_->core;
  // Every wait below ends by a deadline counted from the moment the stop
  // began, so servers whose stops began together end together: the
  // connections within one grace, the handlers within a second.
  const auto graceEnds = impl_->stopBegan + core.options.shutdownGrace;
  const auto handlersEnd = graceEnds + core.options.shutdownGrace;
  auto left = [](std::chrono::steady_clock::time_point deadline) {
    const auto now = std::chrono::steady_clock::now();
    return deadline > now ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                          : std::chrono::milliseconds(0);
  };
  if (!core.registry.waitUntilEmpty(left(graceEnds))) {
    for (auto& connection : core.registry.live()) connection->forceClose();
    core.registry.waitUntilEmpty(kClosingMoment);
  }
  impl_->ioWork.reset();
  impl_->io->stop();
  for (auto& thread : impl_->ioThreads) thread.join();
  impl_->ioThreads.clear();
  // Handlers still running get until the second grace ends to finish (their
  // answers go nowhere); one that ignores its cancellation is left to end on
  // its own, so quitting never hangs on it.
  core.workers.stop(std::max(left(handlersEnd), kClosingMoment));
  // Let completions of closed sockets run so they release what they hold;
  // then nothing more may be queued, and what came in meanwhile runs once.
  impl_->io->restart();
  for (auto& connection : core.registry.live()) connection->forceClose();
  impl_->io->poll();
  core.endIo();
  impl_->io->poll();
  // Connections still waiting for a handshake turn are closed already.
  core.handshakes.clear();
  std::error_code ignored;
  impl_->acceptor.close(ignored);
}

}  // namespace qmz
