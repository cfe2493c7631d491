#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "http/HttpStatus.hpp"
#include "http/Request.hpp"
#include "protocol/Json.hpp"

namespace qmz {

/// Content type of every JSON answer, errors included.
inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

/// An HTTP answer. The server adds Content-Length (and Connection when it
/// closes); everything else goes out as built, headers in order.
class Response {
 public:
  /// A bare status with an empty body.
  explicit Response(HttpStatus status = HttpStatus::ok) : status_(status) {}
  Response(HttpStatus status, std::string_view contentType, std::string body);

  /// A record or a list of records as JSON, status 200.
  template <class T>
  static Response json(const T& value) {
    return Response(HttpStatus::ok, kJsonContentType, encodeJson(value));
  }

  /// The error body {"error":true,"reason":...} with that status.
  static Response error(HttpStatus status, std::string_view reason);

  /// Appends a header (kept even when one of that name exists).
  Response& header(std::string name, std::string value);

  HttpStatus status() const { return status_; }
  const HeaderList& headers() const { return headers_; }
  const std::string& body() const { return body_; }
  std::string& body() { return body_; }

 private:
  HttpStatus status_;
  HeaderList headers_;
  std::string body_;
};

/// Turns whatever a handler returns into a Response: a Response as is, a
/// bare HttpStatus with an empty body, any JSON-encodable value (record,
/// list of records) as JSON with status 200.
template <class R>
Response makeResponse(R&& result) {
  using T = std::decay_t<R>;
  if constexpr (std::is_same_v<T, Response>) {
    return std::forward<R>(result);
  } else if constexpr (std::is_same_v<T, HttpStatus>) {
    return Response(result);
  } else {
    return Response::json(result);
  }
}

}  // namespace qmz
