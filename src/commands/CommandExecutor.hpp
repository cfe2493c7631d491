#pragma once

#include <exception>
#include <stdexcept>
#include <stop_token>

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
  /// `stop` asks for an early end (the device that sent the command has
  /// gone, the host is stopping): a command that cannot finish soon, such as
  /// typing, ends at its next step and throws `CommandStoppedError`; a short
  /// one may run to its end.
  virtual void execute(const ControlCommand& command, std::stop_token stop) = 0;

  /// For the host's stop: every button and key the executor holds down on
  /// the desktop goes up, and nothing more is injected (later commands
  /// fail). Returns without waiting for the desktop. One that holds nothing
  /// down does nothing.
  virtual void endInput() {}
};

/// A command ended early because its stop was requested; what it did before
/// stays done.
class CommandStoppedError : public std::runtime_error {
 public:
  CommandStoppedError() : std::runtime_error("the command was stopped before its end") {}
};

/// The wire code for an error thrown while validating or executing a command:
/// the injector's unsupported-arguments, event-creation, pasteboard-write and
/// missing-accessibility errors keep their own codes, any argument error is
/// "unsupported_args", and everything else (an unknown key name included) is
/// "execution_failed".
CommandErrorCode commandErrorCode(const std::exception_ptr& error);

}  // namespace qmz
