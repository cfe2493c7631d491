#pragma once

#include "protocol/CommandPayload.hpp"

namespace qmz {

/// Decides whether a command must wait for a device's approval before it may
/// run. Pure: no state, no side effects, no errors.
class DangerPolicy {
 public:
  DangerPolicy() = delete;

  /// An assistant needs approval for every shortcut and every text it wants
  /// typed or pasted, whatever the content; pointer, scroll and assistant-text
  /// commands run freely. A person on a device needs it only for a few
  /// shortcuts that quit, log out, force-quit, trash or kill the session, and
  /// for text that looks like a destructive shell command. (The host builds
  /// device commands without asking; the human answer is for callers that
  /// want a second look.)
  static bool requiresApproval(CommandSource source, const CommandPayload& payload);
};

}  // namespace qmz
