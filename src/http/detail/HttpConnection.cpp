#include "http/detail/HttpConnection.hpp"

#include <chrono>
#include <cstring>

#include <asio/post.hpp>

#include "base/LogText.hpp"
#include "http/WebSocketFrame.hpp"
#include "http/detail/WebSocketSession.hpp"

namespace qmz::detail {
namespace {

constexpr std::size_t kReadChunk = 16 * 1024;
/// Request line and headers together.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
/// How long a closing connection waits for the client to close its side.
constexpr std::chrono::seconds kCloseLinger{2};
/// How much a closing connection reads and throws away before it gives up.
constexpr std::size_t kMaxDiscard = 1 << 20;

bool headerHasToken(const HeaderList& headers, std::string_view name, std::string_view token) {
  for (const auto& [key, value] : headers) {
    if (!equalsIgnoringCase(key, name)) continue;
    std::string_view rest(value);
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (equalsIgnoringCase(item, token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

/// True when the request carries no Origin field, or exactly one naming a
/// page of this machine's loopback. Browsers apply no same-origin rule to
/// WebSockets, so a page of any site could otherwise open one with a token
/// it got hold of; clients that are not browsers send no Origin.
bool originIsLoopbackOrAbsent(const HeaderList& headers) {
  const std::string* origin = nullptr;
  for (const auto& [name, value] : headers) {
    if (!equalsIgnoringCase(name, "Origin")) continue;
    if (origin != nullptr) return false;
    origin = &value;
  }
  return origin == nullptr || isLoopbackOrigin(*origin);
}

std::string serializeHead(const Response& response, bool keepAlive, bool withLength) {
  std::string head;
  head.reserve(128 + response.headers().size() * 32);
  head += "HTTP/1.1 ";
  head += std::to_string(code(response.status()));
  head += ' ';
  head += reasonPhrase(response.status());
  head += "\r\n";
  for (const auto& [name, value] : response.headers()) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  if (withLength) {
    head += "Content-Length: ";
    head += std::to_string(response.body().size());
    head += "\r\n";
  }
  if (!keepAlive) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

}  // namespace

HttpConnection::HttpConnection(std::shared_ptr<ServerCore> core,
                               std::shared_ptr<Transport> transport)
    : core_(std::move(core)),
      transport_(std::move(transport)),
      executor_(transport_->executor()),
      parser_(kMaxRequestBodyBytes, kMaxHeaderBytes),
      closeTimer_(executor_),
      deadline_(executor_) {}

HttpConnection::Admission HttpConnection::admit() {
  bool roomSoon = false;
  auto admitted = core_->registry.admit(weak_from_this(), transport_->peerAddress().value_or(""), &roomSoon,
                                        transport_->clientWait());
  if (!admitted) {
    if (roomSoon) return Admission::later;
    refuse();
    return Admission::refused;
  }
  registryId_ = admitted->id;
  activity_ = std::move(admitted->activity);
  return Admission::admitted;
}

void HttpConnection::refuse() {
  // No place for it: closed before a byte is read or a handshake begins.
  done_ = true;
  transport_->close();
}

void HttpConnection::start() {
  core_->post(executor_, [self = shared_from_this()] { self->handshake(); });
}

void HttpConnection::handshake() {
  const std::string address = transport_->peerAddress().value_or("");
  if (done_ || core_->stopping.load()) {
    abort();
    core_->handshakes.leave(address);
    return;
  }
  transport_->handshake([self = shared_from_this(), address](const std::error_code& ec) {
    // The next connection of the same address may start its handshake.
    self->core_->handshakes.leave(address);
    if (ec) {
      self->abort();
      return;
    }
    self->readMore();
    self->updateDeadline();
  });
}

void HttpConnection::beginShutdown() {
  core_->post(executor_, [self = shared_from_this()] {
    if (self->done_) return;
    self->stopRequested_ = true;
    // An idle connection ends now; a busy one after its answer.
    if (!self->busy_ && !self->upgrading_) self->abort();
  });
}

void HttpConnection::forceClose() {
  core_->post(executor_, [self = shared_from_this()] { self->abort(); });
}

void HttpConnection::readMore() {
  if (reading_ || done_ || upgrading_) return;
  if (!closing_) {
    // An answer the socket has not taken yet means the client is not
    // reading (the send buffer is full), and while a handler runs a read is
    // only needed to notice the client leaving: requests it pipelines
    // meanwhile stay in its socket. Both resume once the answer is out. (A
    // closing connection reads on, to drop what the client still sends.)
    if (writing_) return;
    if (busy_ && end_ - begin_ >= kReadChunk) return;
  }
  if (begin_ == end_) begin_ = end_ = 0;
  if (buffer_.size() - end_ < kReadChunk) {
    if (begin_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (buffer_.size() - end_ < kReadChunk) buffer_.resize(end_ + kReadChunk);
  }
  reading_ = true;
  transport_->readSome(buffer_.data() + end_, buffer_.size() - end_,
                       [self = shared_from_this()](const std::error_code& ec, std::size_t n) {
                         self->onRead(ec, n);
                       });
}

void HttpConnection::onRead(const std::error_code& ec, std::size_t n) {
  reading_ = false;
  if (upgradedTo_) {
    // The read was still out when the socket became a WebSocket.
    auto socket = std::move(upgradedTo_);
    socket->takePendingRead(ec, std::string_view(buffer_.data() + end_, ec ? 0 : n));
    return;
  }
  if (done_) return;
  if (ec) {
    peerGone_ = true;
    if (cancel_) cancel_->store(true);
    // A running handler still gets its answer attempted; then we close.
    if (!busy_ || closing_) abort();
    return;
  }
  if (closing_) {
    discarded_ += n;
    if (discarded_ > kMaxDiscard) {
      abort();
      return;
    }
    readMore();
    return;
  }
  end_ += n;
  process();
  readMore();
}

void HttpConnection::process() {
  processInput();
  updateDeadline();
}

void HttpConnection::processInput() {
  while (!busy_ && !closing_ && !done_ && !upgrading_ && begin_ < end_) {
    requestStarted_ = true;
    auto [event, used] = parser_.feed(buffer_.data() + begin_, end_ - begin_);
    begin_ += used;
    if (event == HttpParser::Event::message || event == HttpParser::Event::upgrade) {
      requestStarted_ = false;
      // From here until its answer is out the connection keeps its place.
      if (!activity_->beginRequest()) {
        abort();  // it gave its place to a newcomer a moment ago
        return;
      }
    }
    switch (event) {
      case HttpParser::Event::needMore:
        break;
      case HttpParser::Event::expectContinue:
        queueWrite("HTTP/1.1 100 Continue\r\n\r\n");
        parser_.resume();
        break;
      case HttpParser::Event::message: {
        // Parsing goes on only after this answer is written (busy_).
        auto message = parser_.takeMessage();
        parser_.resume();
        dispatch(std::move(message));
        break;
      }
      case HttpParser::Event::upgrade:
        startUpgrade(parser_.takeMessage());
        return;
      case HttpParser::Event::bodyTooLarge:
        reject(HttpStatus::payloadTooLarge, "Payload Too Large");
        return;
      case HttpParser::Event::headersTooLarge:
        reject(HttpStatus::requestHeaderFieldsTooLarge, "Request Header Fields Too Large");
        return;
      case HttpParser::Event::invalid:
        reject(HttpStatus::badRequest, "Bad Request");
        return;
    }
  }
}

void HttpConnection::dispatch(HttpParser::Message message) {
  busy_ = true;
  bool keepAlive = message.keepAlive;
  headOnly_ = message.method == "HEAD";
  auto request = std::make_shared<Request>(std::move(message.method), std::move(message.target),
                                           std::move(message.headers), std::move(message.body),
                                           transport_->peerAddress());
  cancel_ = std::make_shared<std::atomic<bool>>(false);
  request->setCancellation(cancel_);
  request->setVouch(vouchForThis());
  auto closeAfter = std::make_shared<std::atomic<bool>>(false);
  request->setCloseAfterAnswer(closeAfter);
  if (!hostAllowed(*request)) {
    // A page that reached the loopback through a rebound name: it holds no
    // place after its answer.
    sendResponse(Response::error(HttpStatus::misdirectedRequest, "Misdirected Request"), false);
    return;
  }
  auto found = core_->router.match(request->method(), request->path());
  if (!found) {
    sendResponse(Response::error(HttpStatus::notFound, "Not Found"), keepAlive);
    return;
  }
  request->setPathParameters(std::move(found->parameters));
  const RouteHandler* handler = found->handler;
  auto self = shared_from_this();
  auto answer = [self, keepAlive, closeAfter](Response response) {
    self->core_->post(self->executor_, [self, keepAlive, closeAfter, response = std::move(response)]() mutable {
      self->sendResponse(std::move(response), keepAlive && !closeAfter->load());
    });
  };
  request->setAnswerSink(answer);
  core_->workers.submit([request, handler, answer] {
    Response response = Router::invoke(*handler, *request);
    // A handler that answers later has handed its answer on.
    if (!request->answersLater()) answer(std::move(response));
  });
}

Request::Vouch HttpConnection::vouchForThis() const {
  return [core = std::weak_ptr<ServerCore>(core_), id = registryId_](std::shared_ptr<const std::atomic<bool>> ended) {
    if (auto alive = core.lock()) alive->registry.vouch(id, std::move(ended));
  };
}

bool HttpConnection::hostAllowed(const Request& request) const {
  if (!core_->options.loopbackHostOnly) return true;
  // Exactly one Host field: with two, a proxy and this server could each
  // read a different one.
  const std::string* host = nullptr;
  for (const auto& [name, value] : request.headers()) {
    if (!equalsIgnoringCase(name, "Host")) continue;
    if (host != nullptr) return false;
    host = &value;
  }
  return host != nullptr && isLoopbackHostHeader(*host);
}

void HttpConnection::sendResponse(Response response, bool keepAlive) {
  if (done_) return;
  keepAlive = keepAlive && !stopRequested_ && !peerGone_ && !closing_;
  if (!keepAlive) {
    closing_ = true;
    activity_->willClose();
  }
  int status = code(response.status());
  bool withLength = status >= 200 && status != 204 && status != 304;
  std::string bytes = serializeHead(response, keepAlive, withLength);
  if (withLength && !headOnly_) bytes += response.body();
  // The handler is done; only the client holds the connection from here.
  activity_->endRequest();
  queueWrite(std::move(bytes), [self = shared_from_this()] { self->onResponseWritten(); });
}

void HttpConnection::onResponseWritten() {
  busy_ = false;
  cancel_.reset();
  // A stop that came while the answer was being written found the
  // connection busy and left it to close after the answer: now.
  if (closing_ || peerGone_ || stopRequested_) {
    closeAfterWrites();
    return;
  }
  activity_->endRequest();  // waits for the next request from now
  process();
  readMore();
}

void HttpConnection::reject(HttpStatus status, std::string_view reason) {
  // The client may still be sending: answer, then read and drop what comes
  // until it closes, so it sees the answer rather than a reset.
  busy_ = true;
  closing_ = true;
  activity_->willClose();
  Response response = Response::error(status, reason);
  std::string bytes = serializeHead(response, false, true) + response.body();
  queueWrite(std::move(bytes), [self = shared_from_this()] { self->closeAfterWrites(); });
}

void HttpConnection::startUpgrade(HttpParser::Message message) {
  busy_ = true;
  headOnly_ = false;
  auto request = std::make_shared<Request>(std::move(message.method), std::move(message.target),
                                           std::move(message.headers), std::move(message.body),
                                           transport_->peerAddress());
  bool isWebSocket = headerHasToken(request->headers(), "Upgrade", "websocket");
  if (!isWebSocket) {
    // Another protocol was offered (h2c); answer as plain HTTP/1.1 and close,
    // since whatever follows the request is not HTTP/1.1.
    closing_ = true;
    busy_ = false;
    dispatch(HttpParser::Message{request->method(), request->target(), request->headers(),
                                 request->body(), false});
    return;
  }
  if (!hostAllowed(*request)) {
    sendResponse(Response::error(HttpStatus::misdirectedRequest, "Misdirected Request"), false);
    return;
  }
  if (core_->options.loopbackHostOnly && !originIsLoopbackOrAbsent(request->headers())) {
    sendResponse(Response::error(HttpStatus::forbidden, "Forbidden"), false);
    return;
  }
  auto found = core_->router.matchWebSocket(request->path());
  if (!found || request->method() != "GET") {
    sendResponse(Response::error(HttpStatus::notFound, "Not Found"), false);
    return;
  }
  auto key = request->header("Sec-WebSocket-Key");
  auto version = request->header("Sec-WebSocket-Version");
  if (!key || key->empty() || !version || *version != "13") {
    sendResponse(Response::error(HttpStatus::badRequest, "Bad Request"), false);
    return;
  }
  upgrading_ = true;
  request->setPathParameters(std::move(found->parameters));
  // Its handler vouches for the socket once the upgrade request proves a
  // session; until then the socket may give its place away.
  request->setVouch(vouchForThis());
  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      webSocketAcceptKey(*key) + "\r\n\r\n";
  const WebSocketUpgradeHandler* handler = found->upgrade;
  queueWrite(std::move(answer), [self = shared_from_this(), request, handler] {
    if (self->done_) return;
    std::string leftover(self->buffer_.data() + self->begin_, self->end_ - self->begin_);
    self->done_ = true;
    auto socket = std::make_shared<WebSocketSession>(self->core_, std::move(self->transport_),
                                                     std::move(leftover));
    // The socket keeps the connection's place and its address's share, and
    // holds on to them once its handler vouches for it, until what vouched
    // has ended.
    self->core_->registry.handOver(self->registryId_, socket);
    // A read still outstanding (the upgrade came while the previous answer
    // was being written) completes into our buffer; pass its bytes on.
    self->deadline_.cancel();
    self->waiting_ = Wait::none;
    if (self->reading_) self->upgradedTo_ = socket;
    socket->start(self->reading_, self->registryId_);
    if (self->stopRequested_ || self->core_->stopping.load()) socket->beginShutdown();
    std::shared_ptr<WebSocket> open = socket;
    self->core_->workers.submit([request, handler, open] {
      try {
        (*handler)(*request, open);
      } catch (const std::exception& error) {
        std::fprintf(stderr, "WebSocket %s failed: %s\n", escapeForLog(request->path()).c_str(),
                     escapeForLog(error.what()).c_str());
        open->close(closeCode::internalError);
      } catch (...) {
        open->close(closeCode::internalError);
      }
    });
  });
}

void HttpConnection::queueWrite(std::string bytes, std::function<void()> then) {
  // After the close nothing is written; a queued continuation would only keep
  // this connection alive.
  if (done_) return;
  outbox_.push_back(Outgoing{std::move(bytes), std::move(then)});
  writeNext();
}

void HttpConnection::writeNext() {
  if (writing_ || outbox_.empty() || done_) return;
  writing_ = true;
  const std::string& bytes = outbox_.front().bytes;
  transport_->write(bytes.data(), bytes.size(),
                    [self = shared_from_this()](const std::error_code& ec, std::size_t) {
                      self->onWritten(ec);
                    });
  updateDeadline();
}

void HttpConnection::onWritten(const std::error_code& ec) {
  // The only place the outbox shrinks. Every completion, written or not,
  // takes its entry off; a failed or aborted one drops the rest too, since
  // their continuations hold this connection and would never run.
  writing_ = false;
  Outgoing sent = std::move(outbox_.front());
  outbox_.pop_front();
  if (done_ || ec) {
    outbox_.clear();
    if (!done_) {
      peerGone_ = true;
      if (cancel_) cancel_->store(true);
      abort();
    }
    return;
  }
  if (sent.then) sent.then();
  writeNext();
  readMore();
  updateDeadline();
}

void HttpConnection::closeAfterWrites() {
  closing_ = true;
  activity_->willClose();
  if (done_) return;
  if (peerGone_ || stopRequested_) {
    abort();
    return;
  }
  transport_->shutdownSend();
  closeTimer_.expires_after(kCloseLinger);
  closeTimer_.async_wait([self = shared_from_this()](const std::error_code& ec) {
    if (!ec) self->abort();
  });
  readMore();
}

void HttpConnection::abort() {
  if (done_) return;
  done_ = true;
  if (cancel_) cancel_->store(true);
  closeTimer_.cancel();
  deadline_.cancel();
  waiting_ = Wait::none;
  transport_->close();
  if (registryId_ != 0) core_->registry.remove(registryId_);
}

void HttpConnection::updateDeadline() {
  Wait now = Wait::none;
  if (done_ || upgrading_) {
    now = Wait::none;  // a WebSocket is never idle
  } else if (busy_ || closing_) {
    // A last answer (Connection: close, a refusal) waits for its reader like
    // any other; once it is out, the close has its own linger.
    now = writing_ ? Wait::reader : Wait::none;
  } else {
    now = requestStarted_ ? Wait::rest : Wait::request;
  }
  if (now == waiting_) return;  // a deadline runs from the start of its wait
  waiting_ = now;
  ++deadlineArmed_;
  if (now == Wait::none) {
    deadline_.cancel();
    return;
  }
  const auto& options = core_->options;
  deadline_.expires_after(now == Wait::rest ? options.headerTimeout : options.idleTimeout);
  deadline_.async_wait([self = shared_from_this(), armed = deadlineArmed_](
                           const std::error_code& ec) {
    if (ec || armed != self->deadlineArmed_ || self->done_) return;
    self->peerGone_ = true;
    self->abort();
  });
}

}  // namespace qmz::detail
