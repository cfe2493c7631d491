#include "commands/CommandExecutor.hpp"

#include "commands/InputInjectError.hpp"
#include "protocol/CommandPayload.hpp"

namespace qmz {

CommandErrorCode commandErrorCode(const std::exception_ptr& error) {
  using Code = CommandErrorCode::Code;
  try {
    if (error) std::rethrow_exception(error);
  } catch (const InputInjectError& e) {
    switch (e.kind()) {
      case InputInjectError::Kind::unsupportedArgs: return Code::unsupportedArgs;
      case InputInjectError::Kind::eventCreateFailed: return Code::eventCreateFailed;
      case InputInjectError::Kind::pasteboardWriteFailed: return Code::pasteboardWriteFailed;
      case InputInjectError::Kind::accessibilityNotGranted: return Code::accessibilityNotGranted;
      case InputInjectError::Kind::unknownKey: return Code::executionFailed;
    }
  } catch (const CommandPayloadError&) {
    return Code::unsupportedArgs;
  } catch (...) {
  }
  return Code::executionFailed;
}

}  // namespace qmz
