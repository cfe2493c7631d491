#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/steady_timer.hpp>

#include "http/HttpParser.hpp"
#include "http/Response.hpp"
#include "http/detail/ServerCore.hpp"
#include "http/detail/Transport.hpp"

namespace qmz::detail {

class WebSocketSession;

/// One HTTP/1.1 connection. Requests are parsed and answered strictly in
/// order; while a handler runs the connection keeps reading so it notices a
/// client that leaves (and sets the request's cancellation flag). While an
/// answer waits for the socket to take it, nothing more is read or parsed:
/// a client that pipelines without reading gets no further than that.
/// All state is touched on the transport's strand only.
class HttpConnection final : public LiveConnection,
                             public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(std::shared_ptr<ServerCore> core, std::shared_ptr<Transport> transport);
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  enum class Admission { admitted, refused, later };
  /// Asks the server for a place: admitted, or refused (and closed), or
  /// later when a place could be made once a running handler is done or a
  /// fresh connection's grace is over (ask again, or refuse()). Call
  /// before start(), on one thread at a time.
  Admission admit();
  /// Closes a connection that was never admitted.
  void refuse();
  /// Bytes of its client wait unread: its client has done its part.
  bool clientMessageUnread() const { return transport_->clientWait()->messageUnread(); }
  /// Starts the handshake and reading on the connection's strand; call from
  /// any thread once the address has a handshake turn (HandshakeTurns).
  void start();

  void beginShutdown() override;
  void forceClose() override;

 private:
  void handshake();
  void readMore();
  void onRead(const std::error_code& ec, std::size_t n);
  void process();
  void processInput();
  void dispatch(HttpParser::Message message);
  void startUpgrade(HttpParser::Message message);
  /// False when the server answers loopback names only and `request` names
  /// another host.
  bool hostAllowed(const Request& request) const;
  /// What a request calls once it proved a session (Request::vouchForConnection).
  Request::Vouch vouchForThis() const;
  void sendResponse(Response response, bool keepAlive);
  void onResponseWritten();
  void reject(HttpStatus status, std::string_view reason);
  void queueWrite(std::string bytes, std::function<void()> then = {});
  void writeNext();
  void onWritten(const std::error_code& ec);
  void closeAfterWrites();
  void abort();
  void updateDeadline();

  /// What the connection waits for, each with its own deadline.
  enum class Wait {
    none,     // a handler runs, or the connection is closing or handed over
    request,  // the first request of a keep-alive turn: idleTimeout
    rest,     // the rest of a request whose first bytes came: headerTimeout
    reader,   // the client to take an answer off the socket: idleTimeout
  };

  struct Outgoing {
    std::string bytes;
    std::function<void()> then;  // run once written
  };

  std::shared_ptr<ServerCore> core_;
  std::shared_ptr<Transport> transport_;  // handed to the WebSocket on upgrade
  asio::any_io_executor executor_;        // the transport's strand, kept after a hand-over
  HttpParser parser_;
  std::vector<char> buffer_;                   // received bytes
  std::size_t begin_ = 0;                      // first byte not yet parsed
  std::size_t end_ = 0;                        // end of received bytes
  std::deque<Outgoing> outbox_;                // front is being written while writing_
  asio::steady_timer closeTimer_;              // bounds the wait for the client's FIN
  asio::steady_timer deadline_;                // ends a wait that takes too long
  Wait waiting_ = Wait::none;                  // what deadline_ is armed for
  std::uint64_t deadlineArmed_ = 0;            // tells a stale expiry from the current one
  bool requestStarted_ = false;  // the parser has bytes of a request not yet complete
  std::shared_ptr<std::atomic<bool>> cancel_;  // the running request's flag
  std::shared_ptr<WebSocketSession> upgradedTo_;  // gets the read outstanding at hand-over
  std::uint64_t registryId_ = 0;            // 0 until admitted
  std::shared_ptr<ConnectionActivity> activity_;  // whether it may give its place away
  std::size_t discarded_ = 0;    // bytes thrown away while closing
  bool reading_ = false;         // a read is outstanding
  bool writing_ = false;         // a write is outstanding
  bool busy_ = false;            // a request is being handled or answered
  bool closing_ = false;         // no more requests; close once written
  bool upgrading_ = false;       // the transport goes to a WebSocket
  bool headOnly_ = false;        // the request being answered is HEAD: no body
  bool peerGone_ = false;        // the client closed or the socket failed
  bool stopRequested_ = false;   // the server is stopping
  bool done_ = false;            // the transport is closed or handed over
};

}  // namespace qmz::detail
