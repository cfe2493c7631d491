#pragma once

#include <exception>
#include <string>

#include "http/HttpStatus.hpp"

namespace qmz {

/// An expected request failure. The server answers it with its status and
/// the error body {"error":true,"reason":...}; the identifier stays on the
/// host (logs, tests) and is never sent.
class ErrorAbort : public std::exception {
 public:
  ErrorAbort(HttpStatus status, std::string reason, std::string identifier);

  HttpStatus status() const { return status_; }
  const std::string& reason() const { return reason_; }
  const std::string& identifier() const { return identifier_; }
  const char* what() const noexcept override { return reason_.c_str(); }

 private:
  HttpStatus status_;
  std::string reason_;
  std::string identifier_;
};

/// Throws the ErrorAbort made of the three values.
[[noreturn]] void throwError(HttpStatus status, std::string reason, std::string identifier);

}  // namespace qmz
