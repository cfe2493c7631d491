#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/ErrorAbort.hpp"
#include "protocol/Json.hpp"

namespace qmz {

class Response;

/// Header fields in arrival order; names keep the case they were sent in.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

/// Largest request body the server collects; a longer one is answered 413.
inline constexpr std::size_t kMaxRequestBodyBytes = 16384;

/// One HTTP request as a handler sees it. Built by the server from the wire,
/// or directly by tests that call a Router without a socket.
class Request {
 public:
  /// `target` is the request target as sent ("/v1/x?width=5").
  Request(std::string method, std::string target, HeaderList headers = {}, std::string body = {},
          std::optional<std::string> peerAddress = std::nullopt);

  const std::string& method() const { return method_; }
  /// The request target as sent, query included.
  const std::string& target() const { return target_; }
  /// The path part of the target, without query; not percent-decoded.
  const std::string& path() const { return path_; }

  /// The first value of a header; names match without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  const HeaderList& headers() const { return headers_; }

  /// The first query item of that name, percent-decoded ("+" is kept as a
  /// plus sign). An item written without "=" has the empty value.
  std::optional<std::string> query(std::string_view name) const;

  /// A ":name" segment of the matched route, percent-decoded.
  std::optional<std::string> pathParameter(std::string_view name) const;

  /// The IP address text of the connection's remote end as the socket
  /// reports it ("192.168.1.23"); absent when there is none.
  const std::optional<std::string>& peerAddress() const { return peerAddress_; }

  /// The whole body (at most kMaxRequestBodyBytes).
  const std::string& body() const { return body_; }

  /// Decodes the body as a JSON value of type T. Fails with ErrorAbort 415
  /// when the Content-Type is missing or not JSON, and 400 with the decoding
  /// reason when the body is not a valid T.
  template <class T>
  T decodeBody() const {
    requireJsonContentType();
    try {
      return decodeJson<T>(body_);
    } catch (const DecodingError& error) {
      throw ErrorAbort(HttpStatus::badRequest, error.reason(), "decoding_failed");
    }
  }

  /// True once the client has gone away; long handlers may stop early.
  bool isCancelled() const { return cancelled_->load(std::memory_order_relaxed); }
  /// The flag behind isCancelled(), to hand to a blocking operation.
  std::shared_ptr<const std::atomic<bool>> cancellation() const { return cancelled_; }

  /// The request proved a live session of a paired device (or the local
  /// token): its connection never gives its place to a newcomer, nor a
  /// WebSocket it opened, until `ended` is set (the session has ended);
  /// without `ended`, for as long as the connection lasts. Call after the
  /// check passed; harmless without a connection.
  void vouchForConnection(std::shared_ptr<const std::atomic<bool>> ended = nullptr) const {
    if (vouch_) vouch_(std::move(ended));
  }

  /// The request failed an access check: its connection is closed once the
  /// answer is out, so that a client without the right to be served holds
  /// no place. Harmless without a connection.
  void closeConnectionAfterAnswer() const {
    if (closeAfterAnswer_) closeAfterAnswer_->store(true);
  }

  /// Sends a handler's answer after the handler returned.
  using LaterAnswer = std::function<void(Response)>;
  /// For a handler that waits for work done elsewhere: it returns at once,
  /// so its worker serves other requests meanwhile, and the returned
  /// function sends the answer once that work is done (from any thread; the
  /// first call counts). What the handler returns or throws after this call
  /// is ignored; when the function's last copy goes uncalled, the answer is
  /// 500 "Something went wrong.". The connection waits for it as for a
  /// running handler.
  LaterAnswer answerLater() const;
  /// True once the handler chose to answer later.
  bool answersLater() const;

  // Used by the server and the router.
  /// Where a later answer goes (the connection's answer path).
  void setAnswerSink(std::function<void(Response)> sink) { answerSink_ = std::move(sink); }
  void setPathParameters(std::vector<std::pair<std::string, std::string>> parameters);
  void setCancellation(std::shared_ptr<std::atomic<bool>> flag) { cancelled_ = std::move(flag); }
  using Vouch = std::function<void(std::shared_ptr<const std::atomic<bool>> ended)>;
  void setVouch(Vouch vouch) { vouch_ = std::move(vouch); }
  void setCloseAfterAnswer(std::shared_ptr<std::atomic<bool>> flag) { closeAfterAnswer_ = std::move(flag); }

 private:
  /// Throws the 415 ErrorAbort unless the Content-Type names JSON.
  void requireJsonContentType() const;

  std::string method_;
  std::string target_;
  std::string path_;  // target_ up to "?"
  HeaderList headers_;
  std::string body_;
  std::optional<std::string> peerAddress_;
  std::vector<std::pair<std::string, std::string>> pathParameters_;  // decoded, route order
  std::shared_ptr<std::atomic<bool>> cancelled_;                     // set when the client leaves
  Vouch vouch_;  // marks the connection as carrying a session
  std::shared_ptr<std::atomic<bool>> closeAfterAnswer_;  // set when a check failed
  std::function<void(Response)> answerSink_;  // takes a later answer
  std::shared_ptr<std::atomic<bool>> answersLater_ = std::make_shared<std::atomic<bool>>(false);
};

/// Decodes %XX escapes; a malformed escape is kept as written.
std::string percentDecode(std::string_view text);

/// ASCII case-insensitive equality.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

/// True when a Host header value names this machine's loopback: "localhost",
/// an address in 127.0.0.0/8 or "[::1]", each with or without a port (1 to
/// 65535). A web page that reaches a loopback server through a rebound DNS
/// name still sends its own name here, so a loopback-only server refuses it.
bool isLoopbackHostHeader(std::string_view host);

/// True when an Origin header value is a page served from this machine's
/// loopback: "http://" or "https://" and a loopback host as
/// isLoopbackHostHeader reads it. Browsers send Origin on every WebSocket
/// upgrade, so a page of another site is recognised by it.
bool isLoopbackOrigin(std::string_view origin);

}  // namespace qmz
