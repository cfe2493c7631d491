/*
 * Implements the handler-facing side of a request: header and query lookup, percent-decoding, Host
 * and Origin loopback checks, the JSON content-type gate and deferred answers. A deferred answer
 * goes through answerLater(), which sets a flag shared by every copy of the Request and wraps the
 * answer sink in a shared OneAnswer. The first send on that OneAnswer is passed to the sink; if
 * none happens, its destructor sends a 500 once the last LaterAnswer copy is gone. Router::handle
 * reads answersLater() after the handler returns to decide whether to wait for that answer.
 */
#include "http/Request.hpp"

#include "http/Response.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace qmz {

namespace {

/// A later answer sent at most once, and 500 when its last copy goes unsent,
/// so a connection never waits for an answer nobody will give.
class OneAnswer {
 public:
  // The sink is copied from the request at answerLater() time, so setAnswerSink must already have
  // run; with an empty sink every send is dropped.
  explicit OneAnswer(std::function<void(Response)> sink) : sink_(std::move(sink)) {}
  OneAnswer(const OneAnswer&) = delete;
  OneAnswer& operator=(const OneAnswer&) = delete;
  // Runs when the last LaterAnswer copy is destroyed; after an earlier send, the exchange in
  // send() turns this 500 into a no-op.
  ~OneAnswer() { send(Response::error(HttpStatus::internalServerError, "Something went wrong.")); }

  void send(Response response) {
    // exchange lets exactly one caller through even when several threads answer at once.
    if (sent_.exchange(true)) return;
    try {
      // Exceptions are swallowed so that the destructor, which also calls send, never throws.
      if (sink_) sink_(std::move(response));
    } catch (...) {
      // The connection has gone; nobody waits for the answer.
    }
  }

 private:
  std::function<void(Response)> sink_;
  std::atomic<bool> sent_{false};
};

}  // namespace

Request::LaterAnswer Request::answerLater() const {
  // Set before the lambda is handed out, so the flag is already true when the handler returns to
  // Router::handle.
  answersLater_->store(true);
  auto answer = std::make_shared<OneAnswer>(answerSink_);
  return [answer](Response response) { answer->send(std::move(response)); };
}

bool Request::answersLater() const { return answersLater_->load(); }
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Returns -1 for any non-hex character, which percentDecode treats as a malformed escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

/// A TCP port as a URL or Host header writes it: decimal digits, 1 to 65535.
bool isPortNumber(std::string_view text) {
  // At most five digits keeps value within 99999, so the arithmetic cannot overflow; "0" fails the
  // range check, while "08080" passes as 8080.
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

}  // namespace

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two characters after "%": "a%2Fb" becomes "a/b", while "%4" at the end and
    // "%zz" are copied unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hexValue(text[i + 1]);
      int lo = hexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

Request::Request(std::string method, std::string target, HeaderList headers, std::string body,
                 std::optional<std::string> peerAddress)
    : method_(std::move(method)),
      target_(std::move(target)),
      headers_(std::move(headers)),
      body_(std::move(body)),
      peerAddress_(std::move(peerAddress)),
      cancelled_(std::make_shared<std::atomic<bool>>(false)) {
  // Without "?", find gives npos and the whole target becomes the path.
  path_ = target_.substr(0, target_.find('?'));
}

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers_) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

// For "/v1/x?width=5&flag", query("width") is "5", query("flag") is "" and query("height") is
// nullopt; the fragment is cut first, and empty items from "&&" are skipped.
std::optional<std::string> Request::query(std::string_view name) const {
  auto mark = target_.find('?');
  if (mark == std::string::npos) return std::nullopt;
  std::string_view query(target_);
  query.remove_prefix(mark + 1);
  auto fragment = query.find('#');
  if (fragment != std::string_view::npos) query = query.substr(0, fragment);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    // Keys are decoded before comparing, so "wid%74h=5" matches "width".
    std::string key = percentDecode(item.substr(0, eq));
    if (key != name) continue;
    return eq == std::string_view::npos ? std::string() : percentDecode(item.substr(eq + 1));
  }
  return std::nullopt;
}

std::optional<std::string> Request::pathParameter(std::string_view name) const {
  for (const auto& [key, value] : pathParameters_) {
    if (key == name) return value;
  }
  return std::nullopt;
}

bool isLoopbackHostHeader(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  // Bracketed IPv6: the text after "]" must be empty or ":" followed by a port; "[::1]x" and
  // "[::1]:" are rejected.
  if (!name.empty() && name.front() == '[') {
    auto close = name.find(']');
    if (close == std::string_view::npos) return false;
    port = name.substr(close + 1);
    name = name.substr(1, close - 1);
    if (!port.empty() && port.front() != ':') return false;
    if (!port.empty()) port.remove_prefix(1);
    if (port.empty() && host.back() == ':') return false;
    in6_addr address{};
    std::string text(name);
    if (inet_pton(AF_INET6, text.c_str(), &address) != 1) return false;
    if (!IN6_IS_ADDR_LOOPBACK(&address) &&
        !(IN6_IS_ADDR_V4MAPPED(&address) && address.s6_addr[12] == 127)) {
      return false;
    }
  } else {
    // Splits at the first colon, so an unbracketed IPv6 address like "::1" leaves an empty name
    // and is rejected.
    auto colon = name.find(':');
    if (colon != std::string_view::npos) {
      port = name.substr(colon + 1);
      name = name.substr(0, colon);
      if (port.empty()) return false;
    }
    if (!equalsIgnoringCase(name, "localhost")) {
      in_addr address{};
      std::string text(name);
      // inet_pton with AF_INET takes only a dotted quad, so shorthand such as "127.1" is refused.
      if (inet_pton(AF_INET, text.c_str(), &address) != 1) return false;
      // s_addr is in network order; after ntohl, the top byte is the first octet.
      if ((ntohl(address.s_addr) >> 24) != 127) return false;
    }
  }
  return port.empty() || isPortNumber(port);
}

bool isLoopbackOrigin(std::string_view origin) {
  // An origin is "scheme://host[:port]", nothing after it.
  auto separator = origin.find("://");
  if (separator == std::string_view::npos) return false;
  std::string_view scheme = origin.substr(0, separator);
  if (!equalsIgnoringCase(scheme, "http") && !equalsIgnoringCase(scheme, "https")) return false;
  std::string_view host = origin.substr(separator + 3);
  if (host.find_first_of("/?#@") != std::string_view::npos) return false;
  return !host.empty() && isLoopbackHostHeader(host);
}

void Request::setPathParameters(std::vector<std::pair<std::string, std::string>> parameters) {
  pathParameters_ = std::move(parameters);
}

void Request::requireJsonContentType() const {
  auto contentType = header("Content-Type");
  if (!contentType) {
    throw ErrorAbort(HttpStatus::unsupportedMediaType, "Can't decode data without a content type",
                     "missing_content_type");
  }
  std::string_view value(*contentType);
  // Parameters after ";" are ignored, so "application/json; charset=utf-8" passes; "text/plain"
  // gets 415 quoting the media type.
  std::string_view mediaType = trimBlanks(value.substr(0, value.find(';')));
  if (!equalsIgnoringCase(mediaType, "application/json")) {
    throw ErrorAbort(HttpStatus::unsupportedMediaType,
                     "Support for reading media type '" + std::string(mediaType) +
                         "' has not been configured.",
                     "unsupported_media_type");
  }
}

}  // namespace qmz
