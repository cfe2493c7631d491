/*
 * Wraps llhttp so that requests are built from callbacks into one State, whose fields collect the
 * target, headers and body and enforce the byte and field limits. feed() runs llhttp over the
 * bytes and turns its pause or error, together with the State flags, into one Event plus the count
 * of bytes used. A pause at each message end or at Expect: 100-continue hands control back;
 * takeMessage() and resume() must follow before the rest is fed.
 */
#include "http/HttpParser.hpp"

#include <llhttp.h>

namespace qmz {

struct HttpParser::State {
  llhttp_t parser{};
  llhttp_settings_t settings{};
  std::size_t maxBodyBytes = 0;
  std::size_t maxHeaderBytes = 0;
  std::size_t headerBytes = 0;
  std::size_t maxHeaderFields = 0;
  std::size_t headerFields = 0;
  Message message;
  std::string field;  // header name being collected
  std::string value;  // header value being collected
  bool expectContinue = false;
  bool bodyTooLarge = false;
  bool headersTooLarge = false;
  bool complete = false;

  static State& of(llhttp_t* p) { return *static_cast<State*>(p->data); }

  // Request line and header bytes share one budget; crossing it sets headersTooLarge, and the
  // callback then returns -1, which stops llhttp with an error.
  bool countHeaderBytes(std::size_t n) {
    headerBytes += n;
    if (headerBytes > maxHeaderBytes) {
      headersTooLarge = true;
      return false;
    }
    return true;
  }

  // Called from on_message_begin, so each pipelined request starts empty; bodyTooLarge and
  // headersTooLarge are not cleared here.
  void reset() {
    message = Message{};
    field.clear();
    value.clear();
    headerBytes = 0;
    headerFields = 0;
    expectContinue = false;
    complete = false;
  }
};

namespace {

std::string_view trimTrailingBlanks(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

HttpParser::HttpParser(std::size_t maxBodyBytes, std::size_t maxHeaderBytes,
                       std::size_t maxHeaderFields)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.maxBodyBytes = maxBodyBytes;
  s.maxHeaderBytes = maxHeaderBytes;
  s.maxHeaderFields = maxHeaderFields;
  llhttp_settings_init(&s.settings);
  s.settings.on_url = [](llhttp_t* p, const char* at, std::size_t n) {
    State& st = State::of(p);
    if (!st.countHeaderBytes(n)) return -1;
    st.message.target.append(at, n);
    return 0;
  };
  s.settings.on_header_field = [](llhttp_t* p, const char* at, std::size_t n) {
    State& st = State::of(p);
    if (!st.countHeaderBytes(n)) return -1;
    st.field.append(at, n);
    return 0;
  };
  s.settings.on_header_field_complete = [](llhttp_t* p) {
    State& st = State::of(p);
    // Fires once per header name, so this counts fields: with the default limit of 100, the 101st
    // name fails.
    if (++st.headerFields > st.maxHeaderFields) {
      st.headersTooLarge = true;
      return -1;
    }
    return 0;
  };
  s.settings.on_header_value = [](llhttp_t* p, const char* at, std::size_t n) {
    State& st = State::of(p);
    if (!st.countHeaderBytes(n)) return -1;
    st.value.append(at, n);
    return 0;
  };
  s.settings.on_header_value_complete = [](llhttp_t* p) {
    State& st = State::of(p);
    // The field is moved out and both buffers cleared, so the next header starts from empty
    // strings.
    st.message.headers.emplace_back(std::move(st.field), std::string(trimTrailingBlanks(st.value)));
    st.field.clear();
    st.value.clear();
    return 0;
  };
  s.settings.on_headers_complete = [](llhttp_t* p) {
    State& st = State::of(p);
    st.message.method = llhttp_method_name(static_cast<llhttp_method_t>(p->method));
    bool hasLength = (p->flags & F_CONTENT_LENGTH) != 0;
    // A declared length is rejected before any body byte arrives, e.g. Content-Length 5000 against
    // a 4096 limit.
    if (hasLength && p->content_length > st.maxBodyBytes) {
      st.bodyTooLarge = true;
      return -1;
    }
    bool hasBody = (hasLength && p->content_length > 0) || (p->flags & F_CHUNKED) != 0;
    // Expect: 100-continue pauses only when a body follows and the request is not an upgrade.
    if (hasBody && !p->upgrade) {
      for (const auto& [name, value] : st.message.headers) {
        if (equalsIgnoringCase(name, "Expect") && equalsIgnoringCase(value, "100-continue")) {
          st.expectContinue = true;
          return static_cast<int>(HPE_PAUSED);
        }
      }
    }
    return 0;
  };
  s.settings.on_body = [](llhttp_t* p, const char* at, std::size_t n) {
    State& st = State::of(p);
    // Catches bodies without a declared length, such as chunked ones, as they grow.
    if (st.message.body.size() + n > st.maxBodyBytes) {
      st.bodyTooLarge = true;
      return -1;
    }
    st.message.body.append(at, n);
    return 0;
  };
  s.settings.on_message_complete = [](llhttp_t* p) {
    State& st = State::of(p);
    st.message.keepAlive = llhttp_should_keep_alive(p) != 0;
    st.complete = true;
    // Stop here: the caller answers this request before parsing the next.
    return static_cast<int>(HPE_PAUSED);
  };
  s.settings.on_message_begin = [](llhttp_t* p) {
    State::of(p).reset();
    return 0;
  };
  llhttp_init(&s.parser, HTTP_REQUEST, &s.settings);
  s.parser.data = &s;
}

HttpParser::~HttpParser() = default;

std::pair<HttpParser::Event, std::size_t> HttpParser::feed(const char* data, std::size_t size) {
  State& s = *state_;
  llhttp_errno_t err = llhttp_execute(&s.parser, data, size);
  // HPE_OK means every byte was consumed without a pause or error.
  if (err == HPE_OK) return {Event::needMore, size};
  std::size_t used = size;
  // The error position marks where parsing stopped, so only bytes before it count as used; the
  // caller feeds the rest again.
  if (const char* pos = llhttp_get_error_pos(&s.parser); pos != nullptr && pos >= data) {
    used = static_cast<std::size_t>(pos - data);
  }
  if (err == HPE_PAUSED) {
    if (s.complete) {
      // A pause in on_message_complete hides the upgrade code; read the flag.
      return {s.parser.upgrade ? Event::upgrade : Event::message, used};
    }
    if (s.expectContinue) return {Event::expectContinue, used};
    // A pause from neither message end nor Expect is reported as invalid.
    return {Event::invalid, used};
  }
  if (err == HPE_PAUSED_UPGRADE) return {Event::upgrade, used};
  // The limit flags are checked before falling back to invalid, since a callback's -1 surfaces
  // only as a callback error code.
  if (s.bodyTooLarge) return {Event::bodyTooLarge, used};
  if (s.headersTooLarge) return {Event::headersTooLarge, used};
  return {Event::invalid, used};
}

HttpParser::Message HttpParser::takeMessage() {
  // Leaves the stored message moved-from until on_message_begin resets it for the next request.
  return std::move(state_->message);
}

void HttpParser::resume() {
  // Clearing both flags first keeps a later pause from being read as the previous one.
  state_->expectContinue = false;
  state_->complete = false;
  llhttp_resume(&state_->parser);
}

}  // namespace qmz
