#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/EventSink.hpp"

namespace qmz {

/// WebSocket close codes this server sends.
namespace closeCode {
inline constexpr std::uint16_t normal = 1000;
inline constexpr std::uint16_t goingAway = 1001;
inline constexpr std::uint16_t protocolError = 1002;
inline constexpr std::uint16_t invalidPayload = 1007;
inline constexpr std::uint16_t policyViolation = 1008;
inline constexpr std::uint16_t messageTooBig = 1009;
inline constexpr std::uint16_t internalError = 1011;
}  // namespace closeCode

/// An open server-side WebSocket. Every method may be called from any thread
/// and returns at once; frames go out in the order they were queued. A socket
/// whose client stops reading is closed when its send queue overflows.
class WebSocket : public EventSink {
 public:
  /// Called with every complete incoming text message, on the socket's I/O
  /// thread (keep it short). Without a handler text messages are ignored.
  virtual void setTextHandler(std::function<void(std::string)> handler) = 0;

  /// False once the close has begun (either side) or the connection ended.
  virtual bool isOpen() const = 0;
};

}  // namespace qmz
