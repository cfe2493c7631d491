#pragma once

// One audited step of a command and the interface the command queue writes
// such steps to. The daily audit files (AuditLogger) sit in the runtime; the
// record lives here so the command pipeline needs nothing of the runtime.

#include <optional>
#include <string>

#include "base/Clock.hpp"
#include "protocol/CommandVocabulary.hpp"
#include "protocol/Json.hpp"
#include "protocol/Uuid.hpp"

namespace qmz {

/// One audited step of a command. Its JSON keys are the field names in lower
/// camel case ("commandID", "remoteAddress"), unlike the snake-case protocol
/// records.
struct AuditRecord {
  Date timestamp;
  CommandSource source;
  CommandKind kind;
  CommandStatus status;
  Uuid commandID;
  std::optional<std::string> remoteAddress;  // the caller's IP address, when there was one

  static AuditRecord fromJson(const JsonObjectReader& r);
  void toJson(JsonObjectWriter& w) const;
};

/// Where the command queue writes its audit records.
class AuditWriter {
 public:
  virtual ~AuditWriter() = default;

  /// Writes one record and returns once it is on disk or has failed. Never
  /// throws: a failure is logged and the record is lost.
  virtual void append(const AuditRecord& record) = 0;
};

}  // namespace qmz
