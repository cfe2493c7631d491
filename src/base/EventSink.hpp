#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace qmz {

/// Something that accepts text frames for one listener, such as an open
/// event WebSocket. Lets the event hub push events without knowing the
/// transport.
class EventSink {
 public:
  virtual ~EventSink() = default;

  /// Queues one text frame and returns at once; never waits on the network.
  virtual void sendText(std::string text) = 0;

  /// Closes the sink with a WebSocket close code (1001 "going away" for
  /// sockets whose access has ended). Idempotent.
  virtual void close(std::uint16_t code) = 0;

  /// Calls `handler` once when the sink has closed, from whatever thread
  /// notices; at once when it is already closed.
  virtual void setCloseHandler(std::function<void()> handler) = 0;
};

}  // namespace qmz
