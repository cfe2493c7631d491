#pragma once

// A command accepted by the host, and the state or outcome of one command.

#include <cstdint>
#include <optional>

#include "protocol/CommandPayload.hpp"

namespace qmz {

/// A command accepted by the host. Identified by `id`; no equality.
struct ControlCommand {
  Uuid id;
  CommandSource source;
  std::int64_t priority;  // carried only; every host-made command uses 100
  CommandKind kind;
  CommandArgs args;       // canonical rendering when built from a payload
  bool dangerous;         // must wait for a device's approval
  Date createdAt;

  /// Builds a command from a checked payload: kind and canonical arguments
  /// come from the payload.
  static ControlCommand make(Uuid id, CommandSource source, std::int64_t priority,
                             const CommandPayload& payload, bool dangerous, Date createdAt);

  /// The typed form, through the checking constructor; throws
  /// CommandPayloadError when the stored arguments do not pass.
  CommandPayload payload() const { return CommandPayload(kind, args); }

  static ControlCommand fromJson(const JsonObjectReader& r);
  void toJson(JsonObjectWriter& w) const;
};

/// The state or outcome of one command. Identified by `id`; no equality.
struct CommandResult {
  Uuid id;
  CommandStatus status;
  std::optional<CommandErrorCode> errorCode;
  std::int64_t latencyMs;  // 0 when recorded before or without execution

  static CommandResult fromJson(const JsonObjectReader& r);
  void toJson(JsonObjectWriter& w) const;
};

}  // namespace qmz
