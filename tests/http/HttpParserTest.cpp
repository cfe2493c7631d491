/*
 * Checks HttpParser's incremental protocol. feed() takes a buffer and returns an event with the
 * number of bytes it used, takeMessage() hands over a finished request, and resume() lets parsing
 * go on after a message or a 100-continue pause. feedInPieces acts as a connection's reader: it
 * keeps the unused bytes and appends the next piece, so each test can split the same bytes at
 * different points. The limit tests show that the constructor's first limit bounds bodies and the
 * second bounds the head.
 */
#include "http/HttpParser.hpp"

#include <gtest/gtest.h>

namespace qmz {
namespace {

using Event = HttpParser::Event;

/// Feeds `bytes` in pieces of `step` and collects the messages.
struct Fed {
  std::vector<HttpParser::Message> messages;
  Event last = Event::needMore;
};

// The last step may be short, and substr clamps it. It returns at the first event other than
// message, expectContinue or needMore, leaving that event in last.
Fed feedInPieces(HttpParser& parser, const std::string& bytes, std::size_t step) {
  Fed fed;
  std::string pending;
  for (std::size_t i = 0; i < bytes.size(); i += step) {
    pending += bytes.substr(i, step);
    for (;;) {
      auto [event, used] = parser.feed(pending.data(), pending.size());
      // Unused bytes, such as a message's unfinished tail, stay in pending and are fed again with
      // the next piece.
      pending.erase(0, used);
      fed.last = event;
      if (event == Event::message) {
        fed.messages.push_back(parser.takeMessage());
        parser.resume();
        continue;
      }
      if (event == Event::expectContinue) {
        parser.resume();
        continue;
      }
      if (event != Event::needMore) return fed;
      break;
    }
  }
  return fed;
}

TEST(HttpParser, PipelinedRequestsInAnyPiecesComeOutWhole) {
  const std::string bytes =
      "POST /v1/a?x=1 HTTP/1.1\r\nHost: h\r\nX-Session-Id:  abc  \r\nContent-Type: application/json\r\n"
      "Content-Length: 7\r\n\r\n{\"a\":1}"
      "GET /v1/b HTTP/1.1\r\nHost: h\r\nEmpty:\r\nx-two: 1\r\nX-TWO: 2\r\n\r\n"
      "GET /v1/c HTTP/1.0\r\n\r\n";
  // Steps of 1, 3 and 7 split request lines, header names and the body mid-way; bytes.size() feeds
  // all three requests at once.
  for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{7}, bytes.size()}) {
    SCOPED_TRACE(step);
    HttpParser parser(16384, 65536);
    Fed fed = feedInPieces(parser, bytes, step);
    ASSERT_EQ(fed.messages.size(), 3u);
    const auto& a = fed.messages[0];
    EXPECT_EQ(a.method, "POST");
    EXPECT_EQ(a.target, "/v1/a?x=1");
    EXPECT_EQ(a.body, "{\"a\":1}");
    EXPECT_TRUE(a.keepAlive);
    ASSERT_EQ(a.headers.size(), 4u);
    EXPECT_EQ(a.headers[1].first, "X-Session-Id");
    // Whitespace around a value is trimmed: "  abc  " becomes "abc".
    EXPECT_EQ(a.headers[1].second, "abc");
    const auto& b = fed.messages[1];
    EXPECT_EQ(b.method, "GET");
    // Host, Empty, x-two and X-TWO: duplicates that differ only in case stay separate entries.
    ASSERT_EQ(b.headers.size(), 4u);
    EXPECT_EQ(b.headers[1], (std::pair<std::string, std::string>{"Empty", ""}));
    EXPECT_EQ(b.headers[2].second, "1");
    // An HTTP/1.0 request with no Connection header is not keep-alive.
    EXPECT_FALSE(fed.messages[2].keepAlive);
  }
}

TEST(HttpParser, ChunkedBodiesAreJoined) {
  HttpParser parser(16384, 65536);
  Fed fed = feedInPieces(parser,
                         "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                         "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
                         5);
  ASSERT_EQ(fed.messages.size(), 1u);
  EXPECT_EQ(fed.messages[0].body, "abcde");
}

TEST(HttpParser, BodyLimitIsEnforcedFromTheLengthAndWhileReading) {
  {
    HttpParser parser(16384, 65536);
    // 16385 is one over the body limit, so it is refused from the header alone, before any body
    // arrives.
    std::string head = "POST /x HTTP/1.1\r\nContent-Length: 16385\r\n\r\n";
    auto [event, used] = parser.feed(head.data(), head.size());
    EXPECT_EQ(event, Event::bodyTooLarge);
  }
  {
    HttpParser parser(16384, 65536);
    // Exactly 16384 body bytes is accepted, so the limit is inclusive.
    std::string exact = "POST /x HTTP/1.1\r\nContent-Length: 16384\r\n\r\n" + std::string(16384, 'a');
    Fed fed = feedInPieces(parser, exact, 1000);
    ASSERT_EQ(fed.messages.size(), 1u);
    EXPECT_EQ(fed.messages[0].body.size(), 16384u);
  }
  {
    HttpParser parser(16384, 65536);
    std::string chunk(9000, 'b');
    // 0x2328 is 9000. Each chunk fits the limit, but together they make 18000, which is refused
    // part-way with no message delivered.
    std::string chunked = "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2328\r\n" + chunk +
                          "\r\n2328\r\n" + chunk + "\r\n0\r\n\r\n";
    Fed fed = feedInPieces(parser, chunked, 4096);
    EXPECT_EQ(fed.last, Event::bodyTooLarge);
    EXPECT_TRUE(fed.messages.empty());
  }
}

TEST(HttpParser, ExpectContinuePausesAfterTheHeaders) {
  HttpParser parser(16384, 65536);
  std::string head =
      "POST /x HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n";
  auto [event, used] = parser.feed(head.data(), head.size());
  EXPECT_EQ(event, Event::expectContinue);
  // used covers the whole head while the body has not yet come. After resume(), its two bytes
  // complete the message.
  EXPECT_EQ(used, head.size());
  parser.resume();
  auto [event2, used2] = parser.feed("hi", 2);
  EXPECT_EQ(event2, Event::message);
  EXPECT_EQ(parser.takeMessage().body, "hi");
}

TEST(HttpParser, UpgradeStopsRightAfterTheRequest) {
  HttpParser parser(16384, 65536);
  std::string bytes =
      "GET /v1/qmz/events HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Key: x\r\nSec-WebSocket-Version: 13\r\n\r\n";
  // A masked, empty text frame follows the request; used stops at the request's end and leaves the
  // frame for the WebSocket side.
  std::string frames = "\x81\x80" "abcd";
  std::string all = bytes + frames;
  auto [event, used] = parser.feed(all.data(), all.size());
  EXPECT_EQ(event, Event::upgrade);
  EXPECT_EQ(used, bytes.size());
  EXPECT_EQ(parser.takeMessage().target, "/v1/qmz/events");
}

TEST(HttpParser, GarbageAndHugeHeadersAreRefused) {
  {
    HttpParser parser(16384, 65536);
    // The line has no method, target or version.
    std::string bytes = "HELLO\r\n\r\n";
    EXPECT_EQ(parser.feed(bytes.data(), bytes.size()).first, Event::invalid);
  }
  {
    HttpParser parser(16384, 1024);
    // One 2000-byte header exceeds the 1024-byte head limit.
    std::string bytes = "GET /x HTTP/1.1\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n";
    EXPECT_EQ(parser.feed(bytes.data(), bytes.size()).first, Event::headersTooLarge);
  }
}

TEST(HttpParser, HeaderFieldsAreCountedAsWellAsBytes) {
  auto request = [](int fields, const std::string& field) {
    std::string bytes = "GET /x HTTP/1.1\r\n";
    for (int i = 0; i < fields; ++i) bytes += field;
    return bytes + "\r\n";
  };
  struct Case {
    int fields;
    std::string field;
    Event expected;
  };
  // The 1 MiB head limit keeps bytes out of play: 65000 empty fields are 260000 bytes and are
  // still refused for their count. 100 fields pass and 101 do not.
  const Case cases[] = {
      {100, "A: b\r\n", Event::message},
      {101, "A: b\r\n", Event::headersTooLarge},
      {101, "A:\r\n", Event::headersTooLarge},  // empty values count too
      {65000, "A:\r\n", Event::headersTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.fields) + " x " + c.field);
    HttpParser parser(16384, 1 << 20);
    Fed fed = feedInPieces(parser, request(c.fields, c.field), 4096);
    if (c.expected == Event::message) {
      EXPECT_EQ(fed.messages.size(), 1u);
    } else {
      EXPECT_EQ(fed.last, c.expected);
    }
  }
  // The count starts again with every request on the connection.
  HttpParser parser(16384, 1 << 20);
  // 160 fields on the connection pass, since each request has only 80.
  Fed fed = feedInPieces(parser, request(80, "A: b\r\n") + request(80, "A: b\r\n"), 4096);
  EXPECT_EQ(fed.messages.size(), 2u);
}

}  // namespace
}  // namespace qmz
