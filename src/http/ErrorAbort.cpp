/*
 * Builds the ErrorAbort exception by moving its strings in; throwError raises one in a single
 * call.
 */
#include "http/ErrorAbort.hpp"

#include <utility>

namespace qmz {

ErrorAbort::ErrorAbort(HttpStatus status, std::string reason, std::string identifier)
    : status_(status), reason_(std::move(reason)), identifier_(std::move(identifier)) {}

void throwError(HttpStatus status, std::string reason, std::string identifier) {
  throw ErrorAbort(status, std::move(reason), std::move(identifier));
}

}  // namespace qmz
