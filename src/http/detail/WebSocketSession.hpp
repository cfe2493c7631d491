#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <asio/steady_timer.hpp>

#include "http/WebSocket.hpp"
#include "http/WebSocketFrame.hpp"
#include "http/detail/ServerCore.hpp"
#include "http/detail/Transport.hpp"

namespace qmz::detail {

/// The server side of one WebSocket after the 101 answer. Frame I/O and all
/// protocol state live on the transport's strand; the public methods post to
/// it. Handlers are guarded by their own mutex.
class WebSocketSession final : public WebSocket,
                               public LiveConnection,
                               public std::enable_shared_from_this<WebSocketSession> {
 public:
  /// `leftover` holds bytes that arrived right behind the upgrade request.
  WebSocketSession(std::shared_ptr<ServerCore> core, std::shared_ptr<Transport> transport,
                   std::string leftover);
  WebSocketSession(const WebSocketSession&) = delete;
  WebSocketSession& operator=(const WebSocketSession&) = delete;

  /// Starts reading; call on the strand. `registryId`: the server's entry
  /// of the HTTP connection this socket took over (handed over already).
  /// `readPending`: a read the HTTP connection started is still outstanding;
  /// its bytes arrive through takePendingRead() before this socket reads.
  void start(bool readPending, std::uint64_t registryId);

  /// The outcome of that outstanding read; call on the strand.
  void takePendingRead(const std::error_code& ec, std::string_view bytes);

  void sendText(std::string text) override;
  void close(std::uint16_t code) override;
  void setCloseHandler(std::function<void()> handler) override;
  void setTextHandler(std::function<void(std::string)> handler) override;
  bool isOpen() const override;

  void beginShutdown() override;
  void forceClose() override;

 private:
  void readMore();
  void onRead(const std::error_code& ec, std::size_t n);
  void processInput();
  void handleFrame(WsFrame frame);
  void queueFrame(std::string frame);
  void writeNext();
  void startClose(std::uint16_t code);
  void fail(std::uint16_t code);
  void armCloseTimer(std::chrono::milliseconds limit);
  void finishIfClosed();
  void terminate();

  std::shared_ptr<ServerCore> core_;
  std::shared_ptr<Transport> transport_;
  asio::any_io_executor executor_;  // the transport's strand
  WsFrameReader reader_;
  std::string input_;                  // received bytes not yet read as frames
  std::string message_;                // fragments of the message being received
  bool inMessage_ = false;             // a fragmented message has begun
  WsOpcode messageOpcode_ = WsOpcode::text;
  std::deque<std::string> outbox_;     // encoded frames waiting to be written
  std::size_t outboxBytes_ = 0;        // bytes in outbox_
  std::string writing_;                // the frames being written now
  bool writeInFlight_ = false;
  bool reading_ = false;               // a read is outstanding
  bool closeSent_ = false;             // our close frame is queued or sent
  bool closeReceived_ = false;         // the client's close frame arrived
  bool failing_ = false;               // a protocol error ended the stream
  bool terminated_ = false;            // the transport is closed
  asio::steady_timer closeTimer_;      // bounds the closing handshake
  std::uint64_t registryId_ = 0;
  std::atomic<bool> open_{true};       // false once closing began

  mutable std::mutex handlersMutex_;
  std::function<void()> closeHandler_;                 // called once on close
  std::function<void(std::string)> textHandler_;       // incoming text messages
  bool closedForHandlers_ = false;                     // close handler has run or is due
};

}  // namespace qmz::detail
