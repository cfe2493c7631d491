#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qmz {

/// RFC 6455 frame operation codes.
enum class WsOpcode : std::uint8_t {
  continuation = 0x0,
  text = 0x1,
  binary = 0x2,
  close = 0x8,
  ping = 0x9,
  pong = 0xA,
};

/// One incoming frame, unmasked.
struct WsFrame {
  bool fin = true;
  WsOpcode opcode = WsOpcode::text;
  std::string payload;
};

/// Reads client frames from a byte stream. Client frames must be masked,
/// carry no reserved bits, and stay within the size limit.
class WsFrameReader {
 public:
  explicit WsFrameReader(std::size_t maxPayloadBytes) : maxPayloadBytes_(maxPayloadBytes) {}

  struct Result {
    enum class Kind { needMore, frame, error } kind = Kind::needMore;
    std::size_t consumed = 0;      // bytes of the input that made the frame
    WsFrame frame;                 // for Kind::frame
    std::uint16_t closeCode = 0;   // for Kind::error: 1002 or 1009
  };

  /// Looks for one complete frame at the start of `data`.
  Result read(std::string_view data) const;

 private:
  std::size_t maxPayloadBytes_;
};

/// An unmasked server frame with FIN set.
std::string encodeWsFrame(WsOpcode opcode, std::string_view payload);

/// The payload of a close frame: code then reason.
std::string encodeClosePayload(std::uint16_t code, std::string_view reason = {});

/// The close code inside a close payload, if it has one.
std::optional<std::uint16_t> closeCodeOf(std::string_view payload);

/// Sec-WebSocket-Accept for a Sec-WebSocket-Key.
std::string webSocketAcceptKey(std::string_view clientKey);


}  // namespace qmz
