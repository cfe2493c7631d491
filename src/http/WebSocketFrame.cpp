/*
 * Reads and writes WebSocket frames. WsFrameReader::read parses one masked client frame from the
 * front of a buffer and reports one of three results: needMore, a frame with the number of bytes
 * it used, or an error with a close code. The caller drops `consumed` bytes and calls again.
 * encodeWsFrame builds final, unmasked server frames, the close helpers pack and read a close
 * code, and webSocketAcceptKey answers the handshake key.
 */
#include "http/WebSocketFrame.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace qmz {

WsFrameReader::Result WsFrameReader::read(std::string_view data) const {
  Result result;
  // Too few bytes returns the default Result: needMore with nothing consumed. The later length
  // checks return the same.
  if (data.size() < 2) return result;
  auto b0 = static_cast<std::uint8_t>(data[0]);
  auto b1 = static_cast<std::uint8_t>(data[1]);
  auto fail = [&](std::uint16_t code) {
    result.kind = Result::Kind::error;
    result.closeCode = code;
    return result;
  };
  bool fin = (b0 & 0x80) != 0;
  if ((b0 & 0x70) != 0) return fail(1002);  // no extension was negotiated
  auto opcode = static_cast<std::uint8_t>(b0 & 0x0F);
  bool control = (opcode & 0x8) != 0;
  if (opcode != 0x0 && opcode != 0x1 && opcode != 0x2 && opcode != 0x8 && opcode != 0x9 &&
      opcode != 0xA) {
    return fail(1002);
  }
  if ((b1 & 0x80) == 0) return fail(1002);  // clients must mask
  std::uint64_t length = b1 & 0x7F;
  std::size_t header = 2;
  // Length 126 means a 16-bit length follows. For example, bytes 0x01 0x2C give 300, the header
  // becomes 4 bytes, and with the mask there are 8 bytes before the payload.
  if (length == 126) {
    if (data.size() < 4) return result;
    length = (static_cast<std::uint64_t>(static_cast<std::uint8_t>(data[2])) << 8) |
             static_cast<std::uint8_t>(data[3]);
    header = 4;
  } else if (length == 127) {
    if (data.size() < 10) return result;
    length = 0;
    for (int i = 2; i < 10; ++i) length = (length << 8) | static_cast<std::uint8_t>(data[i]);
    // A 64-bit length with its top bit set is refused as a protocol error.
    if (length >> 63) return fail(1002);
    header = 10;
  }
  // Control frames (opcode bit 0x8) must be final and carry at most 125 bytes.
  if (control && (length > 125 || !fin)) return fail(1002);
  // Checked before the payload arrives, so an oversized frame fails at once instead of being
  // buffered.
  if (length > maxPayloadBytes_) return fail(1009);
  header += 4;  // masking key
  if (data.size() < header + length) return result;
  const char* mask = data.data() + header - 4;
  result.kind = Result::Kind::frame;
  result.consumed = header + static_cast<std::size_t>(length);
  result.frame.fin = fin;
  result.frame.opcode = static_cast<WsOpcode>(opcode);
  result.frame.payload.assign(data.data() + header, static_cast<std::size_t>(length));
  for (std::size_t i = 0; i < result.frame.payload.size(); ++i) {
    // Each byte i is XORed with mask byte i mod 4.
    result.frame.payload[i] = static_cast<char>(result.frame.payload[i] ^ mask[i % 4]);
  }
  return result;
}

std::string encodeWsFrame(WsOpcode opcode, std::string_view payload) {
  std::string frame;
  frame.reserve(payload.size() + 10);
  frame.push_back(static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode)));
  std::size_t n = payload.size();
  // For a 300-byte payload this writes 126, then 0x01 0x2C. Above 65535 it writes the marker 127
  // and eight big-endian length bytes.
  if (n < 126) {
    frame.push_back(static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    frame.push_back(static_cast<char>(126));
    frame.push_back(static_cast<char>((n >> 8) & 0xFF));
    frame.push_back(static_cast<char>(n & 0xFF));
  } else {
    frame.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      frame.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> shift) & 0xFF));
    }
  }
  frame.append(payload);
  return frame;
}

std::string encodeClosePayload(std::uint16_t code, std::string_view reason) {
  std::string payload;
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code & 0xFF));
  // Two code bytes plus at most 123 reason bytes keep the payload within the 125-byte limit for
  // control frames.
  payload.append(reason.substr(0, 123));
  return payload;
}

std::optional<std::uint16_t> closeCodeOf(std::string_view payload) {
  if (payload.size() < 2) return std::nullopt;
  // Reads the code big-endian: 0x03 0xE8 gives 1000.
  return static_cast<std::uint16_t>((static_cast<std::uint8_t>(payload[0]) << 8) |
                                    static_cast<std::uint8_t>(payload[1]));
}

// The key is joined with the handshake's fixed suffix, hashed with SHA-1 and Base64-encoded. The
// key itself is neither decoded nor checked.
std::string webSocketAcceptKey(std::string_view clientKey) {
  std::string input(clientKey);
  input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  // The Base64 of the 20-byte digest is 4*7 = 28 characters. The extra byte holds the terminator
  // that EVP_EncodeBlock writes.
  unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(n));
}

}  // namespace qmz
