#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "http/Request.hpp"
#include "http/Response.hpp"
#include "http/WebSocket.hpp"

namespace qmz {

/// A route handler: a synchronous function that may block (it runs on the
/// server's worker pool, never on an I/O thread) and fails by throwing.
using RouteHandler = std::function<Response(const Request&)>;

/// Runs on the worker pool once the 101 answer has been sent; receives the
/// upgrade request and the open socket. It decides on its own whether the
/// socket may stay (a refused client is closed, not turned away).
using WebSocketUpgradeHandler =
    std::function<void(const Request&, const std::shared_ptr<WebSocket>&)>;

/// Maps method and path to handlers. Paths are "/"-separated segments that
/// match exactly and case-sensitively; a segment ":name" matches any one
/// segment and is read with Request::pathParameter("name"). The first
/// registered route that matches wins. Empty segments are ignored, so
/// "/v1/health/" is "/v1/health".
class Router {
 public:
  /// Registers a handler. `handler` takes `const Request&` and returns a
  /// Response, an HttpStatus, any JSON-encodable value (record or list of
  /// records, answered 200), or nothing (answered 200 with an empty body).
  template <class F>
  void add(std::string method, std::string_view path, F handler) {
    addRoute(std::move(method), path, wrap(std::move(handler)));
  }
  template <class F>
  void get(std::string_view path, F handler) {
    add("GET", path, std::move(handler));
  }
  template <class F>
  void post(std::string_view path, F handler) {
    add("POST", path, std::move(handler));
  }

  /// Registers a WebSocket route: every upgrade request to it is accepted.
  void webSocket(std::string_view path, WebSocketUpgradeHandler handler);

  /// What a method and path lead to.
  struct Match {
    const RouteHandler* handler = nullptr;                 // set for HTTP routes
    const WebSocketUpgradeHandler* upgrade = nullptr;      // set for WebSocket routes
    std::vector<std::pair<std::string, std::string>> parameters;
  };
  std::optional<Match> match(std::string_view method, std::string_view path) const;
  /// The WebSocket route for a path, if any.
  std::optional<Match> matchWebSocket(std::string_view path) const;

  /// Runs the request through the matching handler and turns every failure
  /// into the error answer: ErrorAbort → its status and reason; any other
  /// exception → 500 "Something went wrong." (its text goes to stderr);
  /// no route → 404 "Not Found". Waits for a handler that answers later
  /// (Request::answerLater). Never throws.
  Response handle(Request& request) const;

  /// The handler part of handle(): calls `handler` and maps its failures.
  static Response invoke(const RouteHandler& handler, const Request& request);

 private:
  struct Route {
    std::string method;  // empty for WebSocket routes
    std::vector<std::string> segments;
    RouteHandler handler;
    WebSocketUpgradeHandler upgrade;
  };

  template <class F>
  static RouteHandler wrap(F handler) {
    return [handler = std::move(handler)](const Request& request) -> Response {
      using R = std::invoke_result_t<const F&, const Request&>;
      if constexpr (std::is_void_v<R>) {
        handler(request);
        return Response(HttpStatus::ok);
      } else {
        return makeResponse(handler(request));
      }
    };
  }

  void addRoute(std::string method, std::string_view path, RouteHandler handler);
  static std::optional<std::vector<std::pair<std::string, std::string>>> matchSegments(
      const Route& route, const std::vector<std::string_view>& segments);

  std::vector<Route> routes_;  // registration order
};

/// Splits a path at "/", dropping empty segments.
std::vector<std::string_view> splitPath(std::string_view path);

}  // namespace qmz
