#pragma once

#include <string>

#include "protocol/Json.hpp"

namespace qmz {

/// Decodes `text` as T and encodes the result again; the record tables use it
/// to check round trips and which bodies fail.
template <class T>
std::string reencode(const std::string& text) {
  return encodeJson(decodeJson<T>(text));
}

}  // namespace qmz
