/*
 * Checks the WebSocket frame reader and encoder against frames built by hand. maskedFrame writes
 * client frames byte by byte, choosing the 7-bit, 16-bit or 64-bit length form from the declared
 * size, so the reader can be fed complete, truncated or oversized headers. One reader with a
 * 16384-byte limit is reused across every case in a test, so a partial or refused read is also
 * expected to leave it usable for the next case.
 */
#include "http/WebSocketFrame.hpp"

#include <gtest/gtest.h>

namespace qmz {
namespace {

// `declared` changes only the length written into the header, not the payload, so a header can
// announce more bytes than follow; UINT64_MAX means use the real payload size.
std::string maskedFrame(std::uint8_t first, const std::string& payload, bool masked = true,
                        std::uint64_t declared = UINT64_MAX) {
  std::uint64_t n = declared == UINT64_MAX ? payload.size() : declared;
  std::string frame;
  frame.push_back(static_cast<char>(first));
  std::uint8_t maskBit = masked ? 0x80 : 0;
  // Sizes 0 to 125 fit in the second byte, 126 to 65535 take marker 126 plus two big-endian bytes,
  // and larger sizes take 127 plus eight bytes; for example 300 gives 126, then 0x01 and 0x2C.
  if (n < 126) {
    frame.push_back(static_cast<char>(maskBit | n));
  } else if (n <= 0xFFFF) {
    frame.push_back(static_cast<char>(maskBit | 126));
    frame.push_back(static_cast<char>(n >> 8));
    frame.push_back(static_cast<char>(n & 0xFF));
  } else {
    frame.push_back(static_cast<char>(maskBit | 127));
    // Eight length bytes, most significant first, using shifts 56, 48, and so on down to 0.
    for (int s = 56; s >= 0; s -= 8) frame.push_back(static_cast<char>((n >> s) & 0xFF));
  }
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  if (masked) frame.append(key, 4);
  // Each payload byte is XORed with key byte i % 4, so payload byte 5 uses key[1].
  for (std::size_t i = 0; i < payload.size(); ++i) {
    frame.push_back(masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i]);
  }
  return frame;
}

// The four sizes cover each length form except the 64-bit one; 16384 equals the reader's limit and
// uses the 16-bit form.
TEST(WebSocketFrame, ReadsMaskedFramesOfEverySizeForm) {
  WsFrameReader reader(16384);
  for (std::size_t size : {std::size_t{0}, std::size_t{125}, std::size_t{126}, std::size_t{16384}}) {
    std::string payload(size, 'q');
    std::string frame = maskedFrame(0x81, payload);
    // A frame one byte short must ask for more rather than fail, even for the empty payload, where
    // only the mask key is cut.
    EXPECT_EQ(reader.read(std::string_view(frame).substr(0, frame.size() - 1)).kind,
              WsFrameReader::Result::Kind::needMore);
    // Bytes after the frame must stay unread: consumed must equal the frame's own length, not the
    // buffer's.
    auto result = reader.read(frame + "trailing");
    ASSERT_EQ(result.kind, WsFrameReader::Result::Kind::frame);
    EXPECT_EQ(result.consumed, frame.size());
    EXPECT_EQ(result.frame.payload, payload);
    EXPECT_EQ(result.frame.opcode, WsOpcode::text);
  }
}

TEST(WebSocketFrame, RefusesWhatAClientMayNotSend) {
  WsFrameReader reader(16384);
  struct Case {
    std::string frame;
    std::uint16_t code;
  };
  // The oversized cases keep only a prefix: 8 bytes is the header, the 16-bit length and the key
  // for 16385, and 10 bytes is the header and the 64-bit length for 2^40. The reader must
  // therefore refuse with 1009 from the length alone, before any payload arrives.
  const Case cases[] = {
      {maskedFrame(0x81, "hi", false), 1002},                       // unmasked
      {maskedFrame(0xC1, "hi"), 1002},                              // reserved bit
      {maskedFrame(0x83, "hi"), 1002},                              // unknown opcode
      {maskedFrame(0x09, "hi"), 1002},                              // fragmented ping
      {maskedFrame(0x89, std::string(126, 'p')), 1002},             // long ping
      {maskedFrame(0x81, "", true, 16385).substr(0, 8), 1009},      // too big, told by the header
      {maskedFrame(0x82, "", true, 1ull << 40).substr(0, 10), 1009},
  };
  for (const auto& c : cases) {
    auto result = reader.read(c.frame);
    EXPECT_EQ(result.kind, WsFrameReader::Result::Kind::error);
    EXPECT_EQ(result.closeCode, c.code);
  }
}

TEST(WebSocketFrame, EncodesServerFramesAndTheHandshakeKey) {
  // Server frames are unmasked: 0x81 is FIN plus the text opcode, and 0x02 is the length.
  EXPECT_EQ(encodeWsFrame(WsOpcode::text, "hi"), std::string("\x81\x02hi"));
  std::string mid = encodeWsFrame(WsOpcode::text, std::string(300, 'x'));
  // 300 needs the 16-bit form: 0x7E is 126, and 0x01 0x2C is 300.
  EXPECT_EQ(mid.substr(0, 4), std::string("\x81\x7E\x01\x2C", 4));
  std::string big = encodeWsFrame(WsOpcode::binary, std::string(70000, 'x'));
  // 70000 exceeds 65535, so the overhead is 2 header bytes plus an 8-byte length, 10 in all.
  EXPECT_EQ(big.size(), 70000u + 10u);
  // A close code is written high byte first, so 1009 is 0x03F1; 0x03E9 reads back as 1001, and an
  // empty payload carries no code.
  EXPECT_EQ(encodeClosePayload(1009), std::string("\x03\xF1", 2));
  EXPECT_EQ(closeCodeOf(std::string("\x03\xE9", 2)), 1001);
  EXPECT_FALSE(closeCodeOf("").has_value());
  // The example of RFC 6455, section 1.3.
  EXPECT_EQ(webSocketAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

}  // namespace
}  // namespace qmz
