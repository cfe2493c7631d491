/*
 * Builds a ControlCommand from a checked payload and converts it and CommandResult to and from
 * JSON. Each fromJson reads its keys in member order, and each toJson writes the same keys.
 */
#include "protocol/ControlCommand.hpp"

namespace qmz {

// Stores the payload's kind and canonical args, so a command made here always carries formatted
// coordinates and explicit defaults.
ControlCommand ControlCommand::make(Uuid id, CommandSource source, std::int64_t priority,
                                    const CommandPayload& payload, bool dangerous, Date createdAt) {
  return {id, source, priority, payload.kind(), payload.args(), dangerous, createdAt};
}

// Every key is required. Kind and args are decoded but not checked against each other here.
ControlCommand ControlCommand::fromJson(const JsonObjectReader& r) {
  return {
      r.required<Uuid>("id"),
      r.required<CommandSource>("source"),
      r.required<std::int64_t>("priority"),
      r.required<CommandKind>("kind"),
      r.required<CommandArgs>("args"),
      r.required<bool>("dangerous"),
      r.required<Date>("created_at"),
  };
}

void ControlCommand::toJson(JsonObjectWriter& w) const {
  w.put("id", id);
  w.put("source", source);
  w.put("priority", priority);
  w.put("kind", kind);
  w.put("args", args);
  w.put("dangerous", dangerous);
  w.put("created_at", createdAt);
}

// error_code may be absent, and an unrecognised code decodes into the unknown case instead of
// failing.
CommandResult CommandResult::fromJson(const JsonObjectReader& r) {
  return {
      r.required<Uuid>("id"),
      r.required<CommandStatus>("status"),
      r.optional<CommandErrorCode>("error_code"),
      r.required<std::int64_t>("latency_ms"),
  };
}

void CommandResult::toJson(JsonObjectWriter& w) const {
  w.put("id", id);
  w.put("status", status);
  w.put("error_code", errorCode);
  w.put("latency_ms", latencyMs);
}

}  // namespace qmz
