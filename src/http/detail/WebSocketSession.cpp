#include "http/detail/WebSocketSession.hpp"

#include "base/Utf8.hpp"

#include <chrono>

#include <asio/post.hpp>

namespace qmz::detail {
namespace {

constexpr std::size_t kReadChunk = 16 * 1024;
/// Incoming frames and whole messages may not exceed this.
constexpr std::size_t kMaxMessageBytes = 16384;
/// How long a closing socket waits for the client's close frame or FIN.
constexpr std::chrono::milliseconds kCloseLimit{2000};
/// After a protocol error: how long the client may take to read our close
/// frame and hang up before the connection is cut.
constexpr std::chrono::milliseconds kFailLinger{1000};

/// Codes a peer may put in a close frame: the assigned ones that are not
/// reserved for local use (1004-1006, 1015), and the registered and private
/// ranges.
bool isSendableCloseCode(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

}  // namespace

WebSocketSession::WebSocketSession(std::shared_ptr<ServerCore> core,
                                   std::shared_ptr<Transport> transport, std::string leftover)
    : core_(std::move(core)),
      transport_(std::move(transport)),
      executor_(transport_->executor()),
      reader_(kMaxMessageBytes),
      input_(std::move(leftover)),
      closeTimer_(executor_) {}

void WebSocketSession::start(bool readPending, std::uint64_t registryId) {
  registryId_ = registryId;
  reading_ = readPending;
  processInput();
  readMore();
}

void WebSocketSession::takePendingRead(const std::error_code& ec, std::string_view bytes) {
  if (!ec) input_.append(bytes);
  onRead(ec, bytes.size());
}

void WebSocketSession::sendText(std::string text) {
  core_->post(executor_, [self = shared_from_this(), text = std::move(text)] {
    if (self->closeSent_ || self->terminated_) return;
    self->queueFrame(encodeWsFrame(WsOpcode::text, text));
  });
}

void WebSocketSession::close(std::uint16_t code) {
  open_.store(false);
  core_->post(executor_, [self = shared_from_this(), code] { self->startClose(code); });
}

void WebSocketSession::setCloseHandler(std::function<void()> handler) {
  std::unique_lock lock(handlersMutex_);
  if (closedForHandlers_) {
    lock.unlock();
    if (handler) handler();
    return;
  }
  closeHandler_ = std::move(handler);
}

void WebSocketSession::setTextHandler(std::function<void(std::string)> handler) {
  std::lock_guard lock(handlersMutex_);
  textHandler_ = std::move(handler);
}

bool WebSocketSession::isOpen() const { return open_.load(); }

void WebSocketSession::beginShutdown() { close(closeCode::goingAway); }

void WebSocketSession::forceClose() {
  core_->post(executor_, [self = shared_from_this()] { self->terminate(); });
}

void WebSocketSession::readMore() {
  if (reading_ || terminated_) return;
  reading_ = true;
  std::size_t old = input_.size();
  input_.resize(old + kReadChunk);
  transport_->readSome(input_.data() + old, kReadChunk,
                       [self = shared_from_this(), old](const std::error_code& ec, std::size_t n) {
                         self->input_.resize(old + (ec ? 0 : n));
                         self->onRead(ec, n);
                       });
}

void WebSocketSession::onRead(const std::error_code& ec, std::size_t) {
  reading_ = false;
  if (terminated_) return;
  if (ec) {
    terminate();
    return;
  }
  if (failing_) {
    input_.clear();  // the stream is unusable; wait for the client to close
  } else {
    processInput();
  }
  readMore();
}

void WebSocketSession::processInput() {
  std::size_t offset = 0;
  while (!terminated_ && !closeReceived_ && !failing_) {
    auto result = reader_.read(std::string_view(input_).substr(offset));
    if (result.kind == WsFrameReader::Result::Kind::needMore) break;
    if (result.kind == WsFrameReader::Result::Kind::error) {
      fail(result.closeCode);
      break;
    }
    offset += result.consumed;
    handleFrame(std::move(result.frame));
  }
  if (closeReceived_ || failing_) {
    input_.clear();
  } else {
    input_.erase(0, offset);
  }
}

void WebSocketSession::handleFrame(WsFrame frame) {
  switch (frame.opcode) {
    case WsOpcode::ping:
      if (!closeSent_) queueFrame(encodeWsFrame(WsOpcode::pong, frame.payload));
      return;
    case WsOpcode::pong:
      return;
    case WsOpcode::close: {
      // Never echo a code that may not travel on the wire (1005, 1006, ...).
      auto received = closeCodeOf(frame.payload);
      if (frame.payload.size() == 1 || (received && !isSendableCloseCode(*received))) {
        fail(closeCode::protocolError);
        return;
      }
      if (frame.payload.size() > 2 && !isValidUtf8(std::string_view(frame.payload).substr(2))) {
        fail(closeCode::invalidPayload);
        return;
      }
      closeReceived_ = true;
      open_.store(false);
      if (!closeSent_) {
        // Echo the client's code (or an empty close when it sent none).
        closeSent_ = true;
        queueFrame(encodeWsFrame(WsOpcode::close, received ? encodeClosePayload(*received) : ""));
      }
      finishIfClosed();
      return;
    }
    case WsOpcode::continuation:
      if (!inMessage_) {
        fail(closeCode::protocolError);
        return;
      }
      break;
    case WsOpcode::text:
    case WsOpcode::binary:
      if (inMessage_) {
        fail(closeCode::protocolError);
        return;
      }
      inMessage_ = true;
      messageOpcode_ = frame.opcode;
      message_.clear();
      break;
  }
  if (message_.size() + frame.payload.size() > kMaxMessageBytes) {
    fail(closeCode::messageTooBig);
    return;
  }
  message_ += frame.payload;
  if (!frame.fin) return;
  inMessage_ = false;
  if (messageOpcode_ != WsOpcode::text) return;  // binary messages are not used
  if (!isValidUtf8(message_)) {
    fail(closeCode::invalidPayload);
    return;
  }
  std::function<void(std::string)> handler;
  {
    std::lock_guard lock(handlersMutex_);
    handler = textHandler_;
  }
  if (handler && !closeSent_) handler(std::move(message_));
  message_.clear();
}

void WebSocketSession::queueFrame(std::string frame) {
  if (terminated_) return;
  outboxBytes_ += frame.size();
  outbox_.push_back(std::move(frame));
  if (outboxBytes_ > core_->options.webSocketSendQueueBytes) {
    // The client does not keep up; drop it rather than grow without limit.
    terminate();
    return;
  }
  writeNext();
}

void WebSocketSession::writeNext() {
  if (writeInFlight_ || outbox_.empty() || terminated_) return;
  writing_.clear();
  while (!outbox_.empty()) {
    writing_ += outbox_.front();
    outboxBytes_ -= outbox_.front().size();
    outbox_.pop_front();
  }
  writeInFlight_ = true;
  transport_->write(writing_.data(), writing_.size(),
                    [self = shared_from_this()](const std::error_code& ec, std::size_t) {
                      self->writeInFlight_ = false;
                      if (self->terminated_) return;
                      if (ec) {
                        self->terminate();
                        return;
                      }
                      if (self->outbox_.empty() && self->failing_) {
                        // Our close frame is out; let the client read it and close.
                        self->transport_->shutdownSend();
                      }
                      self->writeNext();
                      self->finishIfClosed();
                    });
}

void WebSocketSession::startClose(std::uint16_t code) {
  open_.store(false);
  if (closeSent_ || terminated_) return;
  closeSent_ = true;
  queueFrame(encodeWsFrame(WsOpcode::close, encodeClosePayload(code)));
  // Wait for the client's close frame, but not for ever.
  armCloseTimer(kCloseLimit);
}

void WebSocketSession::fail(std::uint16_t code) {
  failing_ = true;
  startClose(code);
  armCloseTimer(kFailLinger);
}

void WebSocketSession::armCloseTimer(std::chrono::milliseconds limit) {
  closeTimer_.expires_after(limit);
  closeTimer_.async_wait([self = shared_from_this()](const std::error_code& ec) {
    if (!ec) self->terminate();
  });
}

void WebSocketSession::finishIfClosed() {
  // Both close frames exchanged and ours written: the server ends the TCP
  // connection.
  if (closeSent_ && closeReceived_ && outbox_.empty() && !writeInFlight_) terminate();
}

void WebSocketSession::terminate() {
  if (terminated_) return;
  terminated_ = true;
  open_.store(false);
  closeTimer_.cancel();
  outbox_.clear();
  outboxBytes_ = 0;
  transport_->close();
  core_->registry.remove(registryId_);
  std::function<void()> handler;
  {
    std::lock_guard lock(handlersMutex_);
    closedForHandlers_ = true;
    handler = std::move(closeHandler_);
    closeHandler_ = nullptr;
    textHandler_ = nullptr;
  }
  if (handler) handler();
}

}  // namespace qmz::detail
