#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "http/Request.hpp"

namespace qmz {

/// Incremental HTTP/1.1 request parser (llhttp underneath). Bytes may arrive
/// in any pieces; the parser stops after each complete message so the caller
/// answers requests strictly in order (pipelining) and resumes afterwards.
class HttpParser {
 public:
  enum class Event {
    needMore,         // every byte consumed, message not complete yet
    expectContinue,   // headers asked for "100 Continue"; send it, then resume()
    message,          // a complete request; takeMessage(), answer, then resume()
    upgrade,          // a complete upgrade request; the rest of the bytes are not HTTP
    bodyTooLarge,     // the body exceeds the limit (known from Content-Length or while reading)
    headersTooLarge,  // request line and headers exceed their limit
    invalid,          // not HTTP/1.x
  };

  struct Message {
    std::string method;
    std::string target;
    HeaderList headers;
    std::string body;
    bool keepAlive = true;
  };

  /// Header fields a request may carry; each costs memory even when empty.
  static constexpr std::size_t kDefaultMaxHeaderFields = 100;

  /// `maxHeaderBytes` bounds the request line and headers together;
  /// `maxHeaderFields` their number (headersTooLarge beyond either).
  HttpParser(std::size_t maxBodyBytes, std::size_t maxHeaderBytes,
             std::size_t maxHeaderFields = kDefaultMaxHeaderFields);
  ~HttpParser();
  HttpParser(const HttpParser&) = delete;
  HttpParser& operator=(const HttpParser&) = delete;

  /// Parses from `data`; returns what happened and how many bytes were used.
  /// After an event other than needMore, the unused bytes must be fed again
  /// (after resume() for expectContinue and message).
  std::pair<Event, std::size_t> feed(const char* data, std::size_t size);

  /// The message of the last `message` or `upgrade` event.
  Message takeMessage();

  /// Continues after `expectContinue` or `message`.
  void resume();

 private:
  struct State;
  std::unique_ptr<State> state_;  // llhttp parser, settings and the message being built
};

}  // namespace qmz
