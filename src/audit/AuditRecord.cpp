#include "audit/AuditRecord.hpp"

namespace qmz {

AuditRecord AuditRecord::fromJson(const JsonObjectReader& r) {
  return {
      r.required<Date>("timestamp"),
      r.required<CommandSource>("source"),
      r.required<CommandKind>("kind"),
      r.required<CommandStatus>("status"),
      r.required<Uuid>("commandID"),
      r.optional<std::string>("remoteAddress"),
  };
}

void AuditRecord::toJson(JsonObjectWriter& w) const {
  w.put("timestamp", timestamp);
  w.put("source", source);
  w.put("kind", kind);
  w.put("status", status);
  w.put("commandID", commandID);
  w.put("remoteAddress", remoteAddress);
}

}  // namespace qmz
