#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "http/detail/ClientWait.hpp"

namespace qmz {
class TlsServerContext;
}

namespace qmz::detail {

using IoContextPtr = std::shared_ptr<asio::io_context>;

/// One accepted connection, plain TCP or TLS, seen as a byte stream. Every
/// operation must be started from the connection's strand (executor()); at
/// most one read and one write may be outstanding at a time. The HTTP
/// connection owns it first and hands it to a WebSocket on upgrade.
class Transport : public std::enable_shared_from_this<Transport> {
 public:
  using IoDone = std::function<void(const std::error_code&, std::size_t)>;

  virtual ~Transport() = default;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  /// The strand every completion runs on.
  virtual asio::any_io_executor executor() = 0;
  /// The TLS handshake (bounded in time); completes at once for plain TCP.
  virtual void handshake(std::function<void(const std::error_code&)> done) = 0;
  virtual void readSome(char* data, std::size_t size, IoDone done) = 0;
  /// Writes the whole buffer, which must stay valid until `done`.
  virtual void write(const char* data, std::size_t size, IoDone done) = 0;
  /// Tells the peer no more data follows: TCP half-close; for TLS a
  /// close_notify first, after which nothing more may be written.
  virtual void shutdownSend() = 0;
  /// Closes the socket at once; outstanding operations complete with errors.
  virtual void close() = 0;

  /// The remote IP address as the socket reported it at accept time.
  const std::optional<std::string>& peerAddress() const { return peerAddress_; }
  /// How long the server has waited for this client's bytes.
  const std::shared_ptr<ClientWait>& clientWait() const { return clientWait_; }

 protected:
  /// `socket`: the descriptor to ask for unread bytes; -1: none.
  Transport(IoContextPtr io, std::optional<std::string> peerAddress, int socket = -1,
            ClientWait::Framing framing = ClientWait::Framing::bytes)
      : io_(std::move(io)),
        peerAddress_(std::move(peerAddress)),
        clientWait_(std::make_shared<ClientWait>(socket, framing)) {}

  IoContextPtr io_;  // kept alive as long as a socket bound to it exists
  std::optional<std::string> peerAddress_;
  std::shared_ptr<ClientWait> clientWait_;  // outlives the socket: the registry reads it
};

/// `socket` must have been created on its own strand.
std::shared_ptr<Transport> makePlainTransport(IoContextPtr io, asio::ip::tcp::socket socket,
                                              std::optional<std::string> peerAddress);
std::shared_ptr<Transport> makeTlsTransport(IoContextPtr io, asio::ip::tcp::socket socket,
                                            std::optional<std::string> peerAddress,
                                            std::shared_ptr<TlsServerContext> tls);

}  // namespace qmz::detail
