#pragma once

#include <exception>

#include "protocol/CommandVocabulary.hpp"
#include "protocol/ControlCommand.hpp"

namespace qmz {

/// Carries out one command (injects its input). The command queue calls it
/// from its processing thread, one command at a time.
class CommandExecutor {
 public:
  virtual ~CommandExecutor() = default;

  /// Returns when the command has been carried out; may block (raising a
  /// window, typing text). Throws on failure: `InputInjectError`,
  /// `CommandPayloadError`, or any other error of the executor's own.
  virtual void execute(const ControlCommand& command) = 0;
};

/// The wire code for an error thrown while validating or executing a command:
/// the injector's unsupported-arguments, event-creation, pasteboard-write and
/// missing-accessibility errors keep their own codes, any argument error is
/// "unsupported_args", and everything else (an unknown key name included) is
/// "execution_failed".
CommandErrorCode commandErrorCode(const std::exception_ptr& error);

}  // namespace qmz
