#include "commands/InputInjectError.hpp"

#include <utility>

namespace qmz {

namespace {

std::string describe(InputInjectError::Kind kind, const std::string& keyName) {
  switch (kind) {
    case InputInjectError::Kind::unknownKey: return "unknownKey(" + keyName + ")";
    case InputInjectError::Kind::unsupportedArgs: return "unsupportedArgs";
    case InputInjectError::Kind::eventCreateFailed: return "eventCreateFailed";
    case InputInjectError::Kind::pasteboardWriteFailed: return "pasteboardWriteFailed";
    case InputInjectError::Kind::accessibilityNotGranted: return "accessibilityNotGranted";
  }
  return "inputInjectError";
}

}  // namespace

InputInjectError::InputInjectError(Kind kind, std::string keyName)
    : kind_(kind), keyName_(std::move(keyName)), description_(describe(kind_, keyName_)) {}

InputInjectError InputInjectError::unknownKey(std::string name) { return {Kind::unknownKey, std::move(name)}; }
InputInjectError InputInjectError::unsupportedArgs() { return {Kind::unsupportedArgs, {}}; }
InputInjectError InputInjectError::eventCreateFailed() { return {Kind::eventCreateFailed, {}}; }
InputInjectError InputInjectError::pasteboardWriteFailed() { return {Kind::pasteboardWriteFailed, {}}; }
InputInjectError InputInjectError::accessibilityNotGranted() { return {Kind::accessibilityNotGranted, {}}; }

}  // namespace qmz
