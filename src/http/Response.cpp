#include "http/Response.hpp"

namespace qmz {

Response::Response(HttpStatus status, std::string_view contentType, std::string body)
    : status_(status), body_(std::move(body)) {
  headers_.emplace_back("Content-Type", std::string(contentType));
}

Response Response::error(HttpStatus status, std::string_view reason) {
  Json body = Json::object();
  body["error"] = true;
  body["reason"] = std::string(reason);
  // A reason may quote client text (a media type); never fail on bad UTF-8.
  return Response(status, kJsonContentType,
                  body.dump(-1, ' ', false, Json::error_handler_t::replace));
}

Response& Response::header(std::string name, std::string value) {
  headers_.emplace_back(std::move(name), std::move(value));
  return *this;
}

}  // namespace qmz
