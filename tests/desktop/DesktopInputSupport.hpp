#pragma once

// Shared by the desktop input tests: the private desktop's keyboard layout
// switched for a while, an audit that keeps nothing, a command queue in
// front of an injector, the phone's typing and shortcut commands and how
// they ended; the toolkit test programs come from support/TypingClients.hpp.

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <sys/types.h>

#include "audit/AuditRecord.hpp"
#include "base/Scheduler.hpp"
#include "commands/CommandExecutor.hpp"
#include "commands/CommandQueue.hpp"
#include "protocol/ControlCommand.hpp"
#include "support/TypingClients.hpp"

namespace qmz::testing {

/// An audit for executors whose records no test reads.
class NoAudit final : public AuditWriter {
 public:
  void append(const AuditRecord&) override {}
};

/// A command queue that audits nothing and runs its commands with
/// `executor`, which outlives it.
std::shared_ptr<CommandQueue> queueRunning(CommandExecutor& executor, Scheduler& timers);

/// The command's result once its status is none of `passing` (by default
/// once it has ended); nothing when it still is after `timeout`, which only
/// catches a hang.
std::optional<CommandResult> resultPast(
    CommandQueue& queue, const Uuid& id,
    std::initializer_list<CommandStatus> passing = {CommandStatus::queued, CommandStatus::running},
    std::chrono::seconds timeout = std::chrono::seconds(120));

/// The command's status and error code ("failed execution_failed") once it
/// is past `passing`; "none" when it is not.
std::string statusPast(CommandQueue& queue, const Uuid& id,
                       std::initializer_list<CommandStatus> passing = {CommandStatus::queued, CommandStatus::running},
                       std::chrono::seconds timeout = std::chrono::seconds(120));

/// A phone's text typed key by key.
inline ControlCommand typing(const std::string& text) {
  return ControlCommand{Uuid::random(), CommandSource::human, 100, CommandKind::textSubmit,
                        {{"text", text}, {"mode", "key"}}, false, std::chrono::system_clock::now()};
}

/// A phone's shortcut ("ctrl+c").
inline ControlCommand pressing(const std::string& combo) {
  return ControlCommand{Uuid::random(), CommandSource::human, 100, CommandKind::shortcut, {{"combo", combo}}, false,
                        std::chrono::system_clock::now()};
}

/// Runs a command line against the private desktop; true when it succeeded.
bool runOnDesktop(const std::string& line);

/// The private desktop's keyboard switched to other layouts ("us,ru") for the
/// life of the object. The whole keyboard description is kept and put back
/// afterwards, so the other tests of this process find the keyboard they
/// started with.
class LayoutSwitch {
 public:
  explicit LayoutSwitch(const std::string& layouts = "us,ru");
  ~LayoutSwitch();
  LayoutSwitch(const LayoutSwitch&) = delete;
  LayoutSwitch& operator=(const LayoutSwitch&) = delete;

  /// False when setxkbmap or xkbcomp could not change the layout.
  bool ready() const { return ready_; }

  /// Locks group `group` (0-based) and Caps Lock on or off.
  static void set(int group, bool capsLock);
  /// The locked group and modifiers now.
  static std::pair<int, unsigned> locks();

 private:
  char saved_[32] = "/tmp/qmz-keymap-XXXXXX";
  bool ready_ = false;
};

}  // namespace qmz::testing
