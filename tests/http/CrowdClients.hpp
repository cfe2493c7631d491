#pragma once

// TLS clients of the crowded-server scenes: connections from a chosen
// loopback address, and the routes the scenes' server answers with.

#include <fcntl.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "http/HttpServer.hpp"
#include "http/Router.hpp"

namespace qmz::testing {

/// A blocking TCP connection to 127.0.0.1:`port` from `source`; -1 when
/// refused. Every wait on it ends after 10 s.
int connectFrom(const std::string& source, std::uint16_t port);

/// A TLS client connection that has completed its handshake, or is closed
/// (open() false). The certificate is not checked: room is what is tested.
class TlsConnection {
 public:
  /// Blocking: the handshake is complete or failed when it returns.
  TlsConnection(SSL_CTX* context, const std::string& source, std::uint16_t port)
      : TlsConnection(context, source, port, false) {}
  /// With `nonBlocking` the handshake goes on in handshake() calls.
  TlsConnection(SSL_CTX* context, const std::string& source, std::uint16_t port, bool nonBlocking)
      : fd_(connectFrom(source, port)) {
    if (fd_ < 0) {
      reset_ = errno == ECONNRESET;
      return;
    }
    ssl_ = SSL_new(context);
    SSL_set_fd(ssl_, fd_);
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (nonBlocking) {
      makeNonBlocking();
      handshake();
      return;
    }
    errno = 0;
    if (SSL_connect(ssl_) != 1) {
      reset_ = errno == ECONNRESET;
      close();
    }
    handshaken_ = open();
  }

  /// Takes the handshake a step further: 0 when complete, else the poll
  /// events it waits for; closed when it failed.
  short handshake() {
    if (handshaken_ || ssl_ == nullptr) return 0;
    int result = SSL_connect(ssl_);
    if (result == 1) {
      handshaken_ = true;
      return 0;
    }
    int error = SSL_get_error(ssl_, result);
    if (error == SSL_ERROR_WANT_READ) return POLLIN;
    if (error == SSL_ERROR_WANT_WRITE) return POLLOUT;
    close();
    return 0;
  }
  bool handshaken() const { return handshaken_; }
  ~TlsConnection() { close(); }
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  bool open() const { return ssl_ != nullptr; }
  /// The server reset the connection during the handshake.
  bool wasReset() const { return reset_; }
  int fd() const { return fd_; }
  SSL* ssl() const { return ssl_; }
  void makeNonBlocking() { ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK); }

 private:
  void close() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    ssl_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  bool reset_ = false;
  bool handshaken_ = false;
};

struct ClientContext {
  ClientContext() : context(SSL_CTX_new(TLS_client_method())) {
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
  }
  ~ClientContext() { SSL_CTX_free(context); }
  SSL_CTX* context;
};

/// Reads from a blocking TLS connection until `text` holds `until`.
bool readUntil(SSL* ssl, std::string& text, std::string_view until);

/// The session the scenes' paired phone proves.
inline const char* const kPhoneSession = "5A0B2D3C-0000-4000-8000-00000000F0E1";

/// A TLS server's settings as the device server has them (every limit at
/// its default), on every address.
HttpServerOptions deviceServerOptions();

/// The one session a scene's server accepts, as the host's session state
/// keeps it: bound to the address it was opened from, ended by the next
/// one. Until open() is called it is the phone's (kPhoneSession), from any
/// address, and never ends.
class SceneSession {
 public:
  /// Opens session `id` bound to `address`; the session before ends.
  void open(const std::string& id, const std::string& address);
  /// Ends the session.
  void end();
  /// True when `request` carries the open session from its address; then
  /// `ended` is the flag set once that session has ended (none for the
  /// phone's session of a scene that opened none).
  bool check(const Request& request, std::shared_ptr<const std::atomic<bool>>* ended);

 private:
  std::mutex mutex_;
  std::optional<std::string> id_;       // none: the phone's, from anywhere
  std::string address_;                 // the address it is bound to
  std::shared_ptr<std::atomic<bool>> ended_;  // set when it ends
  bool over_ = false;                   // the phone's fixed session was ended
};

/// The device server's answers to the scene's clients: health for anybody,
/// the session's state and event socket for `session` only (the phone's,
/// which never ends, when none is given).
Router sceneRoutes(std::atomic<std::size_t>& handled, std::shared_ptr<SceneSession> session = nullptr);

/// The paired phone's event socket, open once its "connected" frame came
/// (and then non-blocking); nothing when the server refused it.
std::unique_ptr<TlsConnection> openEventSocket(SSL_CTX* context, const std::string& source,
                                               std::uint16_t port);

/// True when the server closed the (non-blocking) event socket: nothing but
/// a close frame would come on it.
bool eventSocketClosed(TlsConnection& connection);

}  // namespace qmz::testing
