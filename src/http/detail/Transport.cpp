/*
 * Implements the two Transport kinds and their factories. PlainTransport drives an asio TCP socket
 * directly, while TlsTransport runs an asio::ssl::stream over WatchedSocket, a thin TCP wrapper.
 * Both report reads to the shared ClientWait: the plain one around each readSome, and the TLS one
 * from WatchedSocket so that handshake and record reads count too. Both call closing() in close()
 * and in the destructor. Every asynchronous operation captures shared_from_this(), so the object
 * lives until its last completion runs.
 */
#include "http/detail/Transport.hpp"

#include <chrono>

#include <asio/bind_executor.hpp>
#include <asio/buffer.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "http/TlsServerContext.hpp"
#include "http/detail/TlsServerContextImpl.hpp"

namespace qmz::detail {
namespace {

/// How long a client may take to finish the TLS handshake.
constexpr std::chrono::seconds kHandshakeLimit{10};

class PlainTransport final : public Transport {
 public:
  PlainTransport(IoContextPtr io, asio::ip::tcp::socket socket, std::optional<std::string> peer)
      : Transport(std::move(io), std::move(peer), socket.native_handle()), socket_(std::move(socket)) {}
  // closing() is also called here because the ClientWait is shared and outlives this object,
  // though close() may already have called it.
  ~PlainTransport() override { clientWait_->closing(); }

  asio::any_io_executor executor() override { return socket_.get_executor(); }

  void handshake(std::function<void(const std::error_code&)> done) override {
    // Calls done before returning, so the caller's continuation runs inline rather than later.
    done(std::error_code{});
  }

  void readSome(char* data, std::size_t size, IoDone done) override {
    clientWait_->readStarted();
    // Captures self so the socket stays alive until completion. readEnded runs before done with
    // the n given, whether or not ec is set.
    socket_.async_read_some(asio::buffer(data, size),
                            [self = shared_from_this(), wait = clientWait_, done = std::move(done)](
                                const std::error_code& ec, std::size_t n) {
                              wait->readEnded(n);
                              done(ec, n);
                            });
  }

  void write(const char* data, std::size_t size, IoDone done) override {
    // async_write loops over partial writes, so done sees either the full size or an error.
    asio::async_write(socket_, asio::buffer(data, size),
                      [self = shared_from_this(), done = std::move(done)](
                          const std::error_code& ec, std::size_t n) { done(ec, n); });
  }

  void shutdownSend() override {
    std::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }

  void close() override {
    clientWait_->closing();
    std::error_code ignored;
    socket_.close(ignored);
  }

 private:
  asio::ip::tcp::socket socket_;
};

/// The TCP socket under a TLS stream, which tells its ClientWait whenever
/// the TLS layer waits for the client's bytes: the handshake's as well as
/// the records'.
class WatchedSocket {
 public:
  using executor_type = asio::ip::tcp::socket::executor_type;
  using lowest_layer_type = asio::ip::tcp::socket::lowest_layer_type;

  explicit WatchedSocket(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  // This is set once, after the TLS stream exists. Until then wait_ is null and reads pass
  // straight through unreported.
  void watch(std::shared_ptr<ClientWait> wait) { wait_ = std::move(wait); }

  executor_type get_executor() { return socket_.get_executor(); }
  lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const { return socket_.lowest_layer(); }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    // A read of nothing is how the TLS layer defers its own completion.
    if (!wait_ || asio::buffer_size(buffers) == 0) {
      socket_.async_read_some(buffers, std::forward<Handler>(handler));
      return;
    }
    wait_->readStarted();
    // Wrapping the handler in a lambda hides its associated executor. So it is fetched here,
    // falling back to the socket's, and rebound, which keeps the completion on the same executor
    // it would have used.
    auto executor = asio::get_associated_executor(handler, socket_.get_executor());
    socket_.async_read_some(
        buffers, asio::bind_executor(executor, [wait = wait_, handler = std::forward<Handler>(handler)](
                                                   const std::error_code& ec, std::size_t n) mutable {
          wait->readEnded(n);
          std::move(handler)(ec, n);
        }));
  }

  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    // Writes are not reported; only waits for the client's bytes count.
    socket_.async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  asio::ip::tcp::socket socket_;
  std::shared_ptr<ClientWait> wait_;
};

class TlsTransport final : public Transport {
 public:
  // Members initialize in declaration order: context_ copies the pointer out of tls_, then stream_
  // takes the socket and *context_. Reordering the fields would build the stream from an empty
  // pointer. The base reads socket.native_handle() before the socket is moved into the stream.
  TlsTransport(IoContextPtr io, asio::ip::tcp::socket socket, std::optional<std::string> peer,
               std::shared_ptr<TlsServerContext> tls)
      : Transport(std::move(io), std::move(peer), socket.native_handle(), ClientWait::Framing::tlsRecords),
        tls_(std::move(tls)),
        context_(tls_->impl().context),
        stream_(std::move(socket), *context_),
        handshakeTimer_(stream_.get_executor()) {
    // Hooks the ClientWait in right after construction, so the handshake's own reads are reported
    // as well.
    stream_.next_layer().watch(clientWait_);
  }
  ~TlsTransport() override { clientWait_->closing(); }

  asio::any_io_executor executor() override { return stream_.get_executor(); }

  void handshake(std::function<void(const std::error_code&)> done) override {
    handshakeTimer_.expires_after(kHandshakeLimit);
    // On expiry with no error, this closes the socket, which makes the pending handshake complete
    // with an error; for example, a client silent for 10 s is cut off. If the handshake finishes
    // first, its cancel() makes this run with an error and do nothing.
    handshakeTimer_.async_wait([self = shared_from_this(), this](const std::error_code& ec) {
      if (!ec) close();
    });
    stream_.async_handshake(asio::ssl::stream_base::server,
                            [self = shared_from_this(), this, done = std::move(done)](
                                const std::error_code& ec) {
                              handshakeTimer_.cancel();
                              done(ec);
                            });
  }

  void readSome(char* data, std::size_t size, IoDone done) override {
    // There is no readStarted or readEnded here, because WatchedSocket reports the raw TCP reads
    // underneath.
    stream_.async_read_some(asio::buffer(data, size),
                            [self = shared_from_this(), done = std::move(done)](
                                const std::error_code& ec, std::size_t n) { done(ec, n); });
  }

  void write(const char* data, std::size_t size, IoDone done) override {
    asio::async_write(stream_, asio::buffer(data, size),
                      [self = shared_from_this(), done = std::move(done)](
                          const std::error_code& ec, std::size_t n) { done(ec, n); });
  }

  void shutdownSend() override {
    // A second call returns at once, so at most one async_shutdown is ever started.
    if (shutdownSent_) return;
    shutdownSent_ = true;
    // Our close_notify, then the TCP FIN, so the client knows at once that
    // the answer is complete. The client's close_notify is not waited for
    // here (the connection goes on reading until the client closes or its
    // linger ends); marking it received lets the shutdown finish as soon as
    // ours is written.
    SSL* ssl = stream_.native_handle();
    SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
    stream_.async_shutdown([self = shared_from_this(), this](const std::error_code&) {
      std::error_code ignored;
      // Runs whatever the TLS shutdown's result, so the FIN goes out even if the close_notify
      // failed.
      stream_.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    });
  }

  void close() override {
    clientWait_->closing();
    std::error_code ignored;
    // Cancelling makes a pending timer wait complete at once, which releases its self reference.
    handshakeTimer_.cancel();
    // Closes only the TCP socket; no close_notify is sent from here.
    stream_.lowest_layer().close(ignored);
  }

 private:
  std::shared_ptr<TlsServerContext> tls_;          // keeps the settings alive
  std::shared_ptr<asio::ssl::context> context_;    // the context the stream uses
  asio::ssl::stream<WatchedSocket> stream_;
  asio::steady_timer handshakeTimer_;              // ends handshakes that stall
  bool shutdownSent_ = false;                      // close_notify is on its way
};

}  // namespace

std::shared_ptr<Transport> makePlainTransport(IoContextPtr io, asio::ip::tcp::socket socket,
                                              std::optional<std::string> peerAddress) {
  // make_shared is required because every operation calls shared_from_this(), which needs an
  // owning shared_ptr.
  return std::make_shared<PlainTransport>(std::move(io), std::move(socket), std::move(peerAddress));
}

std::shared_ptr<Transport> makeTlsTransport(IoContextPtr io, asio::ip::tcp::socket socket,
                                            std::optional<std::string> peerAddress,
                                            std::shared_ptr<TlsServerContext> tls) {
  return std::make_shared<TlsTransport>(std::move(io), std::move(socket), std::move(peerAddress),
                                        std::move(tls));
}

}  // namespace qmz::detail
