// The request parser fed hostile bytes in pieces, the way the connection
// feeds it: the first byte picks the piece size; messages are taken and the
// parser resumed; any other event ends the stream. Limits must hold.
#include <cstddef>
#include <cstdint>
#include <string>

#include "http/HttpParser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using Event = qmz::HttpParser::Event;
  if (size == 0) return 0;
  constexpr std::size_t kMaxBody = 64;
  constexpr std::size_t kMaxHeader = 512;
  constexpr std::size_t kMaxFields = 8;
  std::size_t step = 1 + data[0] % 64;
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  qmz::HttpParser parser(kMaxBody, kMaxHeader, kMaxFields);
  std::string pending;
  for (std::size_t at = 0; at < input.size(); at += step) {
    pending += input.substr(at, step);
    for (;;) {
      auto [event, used] = parser.feed(pending.data(), pending.size());
      if (used > pending.size()) __builtin_trap();
      pending.erase(0, used);
      if (event == Event::needMore) break;
      if (event == Event::expectContinue) {
        parser.resume();
        continue;
      }
      if (event == Event::message || event == Event::upgrade) {
        auto message = parser.takeMessage();
        if (message.body.size() > kMaxBody) __builtin_trap();
        if (message.headers.size() > kMaxFields) __builtin_trap();
        std::size_t headerBytes = message.target.size();
        for (const auto& [name, value] : message.headers) headerBytes += name.size() + value.size();
        if (headerBytes > kMaxHeader) __builtin_trap();
        if (event == Event::upgrade) return 0;  // what follows is not HTTP
        parser.resume();
        continue;
      }
      return 0;  // refused: the connection answers and closes
    }
  }
  return 0;
}
