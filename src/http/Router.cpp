/*
 * Matches method and path to registered handlers and runs them with error mapping. Routes are kept
 * in registration order, and a linear scan returns the first match. HTTP routes carry a method,
 * while WebSocket routes have an empty one, so match() and matchWebSocket() each skip the other
 * kind. handle() stores the path parameters on the request and installs a promise-backed answer
 * sink before invoking the handler. If the handler chose answerLater(), handle() blocks on that
 * promise.
 */
#include "http/Router.hpp"

#include <cstdio>
#include <exception>
#include <future>

#include "base/LogText.hpp"
namespace qmz {

// "//a//b/" yields {"a","b"} and "/" yields none, so a trailing slash does not change which route
// matches.
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> segments;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view segment = path.substr(0, slash);
    if (!segment.empty()) segments.push_back(segment);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

void Router::addRoute(std::string method, std::string_view path, RouteHandler handler) {
  Route route;
  route.method = std::move(method);
  for (auto segment : splitPath(path)) route.segments.emplace_back(segment);
  route.handler = std::move(handler);
  routes_.push_back(std::move(route));
}

void Router::webSocket(std::string_view path, WebSocketUpgradeHandler handler) {
  Route route;
  for (auto segment : splitPath(path)) route.segments.emplace_back(segment);
  route.upgrade = std::move(handler);
  routes_.push_back(std::move(route));
}

std::optional<std::vector<std::pair<std::string, std::string>>> Router::matchSegments(
    const Route& route, const std::vector<std::string_view>& segments) {
  // The segment count must be equal; there is no catch-all segment.
  if (route.segments.size() != segments.size()) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> parameters;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::string& pattern = route.segments[i];
    // A lone ":" is compared literally. Literal segments are compared against the raw,
    // still-encoded path segment, and only parameters are decoded.
    if (pattern.size() > 1 && pattern.front() == ':') {
      parameters.emplace_back(pattern.substr(1), percentDecode(segments[i]));
    } else if (pattern != segments[i]) {
      return std::nullopt;
    }
  }
  return parameters;
}

std::optional<Router::Match> Router::match(std::string_view method, std::string_view path) const {
  auto segments = splitPath(path);
  for (const auto& route : routes_) {
    // Skips WebSocket routes (empty method), so a request whose method is empty can never reach an
    // upgrade route.
    if (route.method.empty()) continue;
    if (route.method != method) continue;
    if (auto parameters = matchSegments(route, segments)) {
      return Match{&route.handler, nullptr, std::move(*parameters)};
    }
  }
  return std::nullopt;
}

std::optional<Router::Match> Router::matchWebSocket(std::string_view path) const {
  auto segments = splitPath(path);
  for (const auto& route : routes_) {
    if (!route.method.empty()) continue;
    if (auto parameters = matchSegments(route, segments)) {
      return Match{nullptr, &route.upgrade, std::move(*parameters)};
    }
  }
  return std::nullopt;
}

Response Router::handle(Request& request) const {
  auto found = match(request.method(), request.path());
  if (!found) return Response::error(HttpStatus::notFound, "Not Found");
  request.setPathParameters(std::move(found->parameters));
  // The promise is shared with the sink lambda so it stays alive while a LaterAnswer copy is
  // called later from another thread.
  auto later = std::make_shared<std::promise<Response>>();
  std::future<Response> laterAnswer = later->get_future();
  request.setAnswerSink([later](Response response) { later->set_value(std::move(response)); });
  Response response = invoke(*found->handler, request);
  // With a deferred answer, the handler's own result is discarded, and get() blocks this worker
  // until a send or the 500 from the last dropped copy.
  return request.answersLater() ? laterAnswer.get() : response;
}

// ErrorAbort is caught first to keep its status and reason. Any other failure is logged with its
// method, path and text escaped, and answered 500.
Response Router::invoke(const RouteHandler& handler, const Request& request) {
  try {
    return handler(request);
  } catch (const ErrorAbort& abort) {
    return Response::error(abort.status(), abort.reason());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s %s failed: %s\n", escapeForLog(request.method()).c_str(),
                 escapeForLog(request.path()).c_str(), escapeForLog(error.what()).c_str());
  } catch (...) {
    std::fprintf(stderr, "%s %s failed with an unknown error\n",
                 escapeForLog(request.method()).c_str(), escapeForLog(request.path()).c_str());
  }
  return Response::error(HttpStatus::internalServerError, "Something went wrong.");
}

}  // namespace qmz
