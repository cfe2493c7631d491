#pragma once

#include <string_view>

namespace qmz {

/// An HTTP response status. Any code may be used with static_cast; the named
/// ones are those this system answers with.
enum class HttpStatus : int {
  continue_ = 100,
  switchingProtocols = 101,
  ok = 200,
  noContent = 204,
  badRequest = 400,
  unauthorized = 401,
  forbidden = 403,
  notFound = 404,
  conflict = 409,
  payloadTooLarge = 413,
  misdirectedRequest = 421,
  unsupportedMediaType = 415,
  tooManyRequests = 429,
  requestHeaderFieldsTooLarge = 431,
  internalServerError = 500,
  serviceUnavailable = 503,
};

constexpr int code(HttpStatus status) { return static_cast<int>(status); }

/// The standard reason phrase ("Not Found"); "Unknown" for unlisted codes.
std::string_view reasonPhrase(HttpStatus status);

}  // namespace qmz
