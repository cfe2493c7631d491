/*
 * Reads and writes the assistant API's records as JSON objects, one key per member, through
 * JsonObjectReader and JsonObjectWriter. AIEventType turns into wire text and back through one
 * shared table that is searched in both directions. Each fromJson reads its keys in the struct's
 * member order, so the first failing key is the earliest one listed. AICommandCreateRequest keeps
 * its arguments as text and checks them only when payload() is called.
 */
#include "protocol/AssistantRecords.hpp"

#include <array>
#include <utility>

namespace qmz {
namespace {

// One row per named event type, and unknown has no row. Both fromRawValue and rawValue scan this
// table from the top, so each wire text must appear only once.
constexpr std::array<std::pair<AIEventType::Type, std::string_view>, 5> kEventTypeTexts{{
    {AIEventType::Type::connected, "connected"},
    {AIEventType::Type::approvalRequired, "approval_required"},
    {AIEventType::Type::commandResult, "command_result"},
    {AIEventType::Type::humanInstruction, "human_instruction"},
    {AIEventType::Type::captureTargetChanged, "capture_target_changed"},
}};

}  // namespace

// Keeps the text as given, even when it equals a named type's wire text. Such a value does not
// compare equal to the named type.
AIEventType AIEventType::unknown(std::string text) { return AIEventType(Type::unknown, std::move(text)); }

// Only an exact, case-sensitive match names a type: "connected" gives the named case, while
// "Connected" gives unknown holding "Connected".
AIEventType AIEventType::fromRawValue(std::string_view text) {
  for (const auto& [type, wire] : kEventTypeTexts) {
    if (wire == text) return AIEventType(type);
  }
  return unknown(std::string(text));
}

// A named type finds its row in the table. For unknown no row matches, so the held text is
// returned unchanged.
std::string AIEventType::rawValue() const {
  for (const auto& [type, wire] : kEventTypeTexts) {
    if (type == type_) return std::string(wire);
  }
  return text_;
}

// A braced list evaluates its elements left to right, so the keys are read in this order and must
// stay in AIEvent's member order.
AIEvent AIEvent::fromJson(const JsonObjectReader& r) {
  return {
      r.required<AIEventType>("type"),
      r.optional<Uuid>("command_id"),
      r.optional<CommandStatus>("status"),
      r.optional<CommandErrorCode>("error_code"),
      r.optional<std::string>("text"),
      r.optional<CaptureTarget>("capture_target"),
      r.required<Date>("timestamp"),
  };
}

void AIEvent::toJson(JsonObjectWriter& w) const {
  w.put("type", type);
  w.put("command_id", commandID);
  w.put("status", status);
  w.put("error_code", errorCode);
  w.put("text", text);
  w.put("capture_target", captureTarget);
  w.put("timestamp", timestamp);
}

// Only paused_until may be absent; the two counts are required.
AIStateResponse AIStateResponse::fromJson(const JsonObjectReader& r) {
  return {
      r.required<std::int64_t>("queue_depth"),
      r.optional<Date>("paused_until"),
      r.required<std::int64_t>("awaiting_approval"),
  };
}

void AIStateResponse::toJson(JsonObjectWriter& w) const {
  w.put("queue_depth", queueDepth);
  w.put("paused_until", pausedUntil);
  w.put("awaiting_approval", awaitingApproval);
}

// Stores the payload's canonical args(), so coordinates are already formatted and the button and
// mode defaults are written out.
AICommandCreateRequest::AICommandCreateRequest(const CommandPayload& payload)
    : kind_(payload.kind()), args_(payload.args()) {}

AICommandCreateRequest::AICommandCreateRequest(CommandKind kind, CommandArgs args)
    : kind_(kind), args_(std::move(args)) {}

AICommandCreateRequest AICommandCreateRequest::fromJson(const JsonObjectReader& r) {
  auto kind = r.required<CommandKind>("kind");  // before "args", so its failure is reported first
  // The args are stored without checking them against the kind; payload() does that later.
  return AICommandCreateRequest(kind, r.required<CommandArgs>("args"));
}

void AICommandCreateRequest::toJson(JsonObjectWriter& w) const {
  w.put("kind", kind_);
  w.put("args", args_);
}

AICommandCreateResponse AICommandCreateResponse::fromJson(const JsonObjectReader& r) {
  return {r.required<Uuid>("id"), r.required<CommandStatus>("status")};
}

void AICommandCreateResponse::toJson(JsonObjectWriter& w) const {
  w.put("id", id);
  w.put("status", status);
}

// Both code and message are required.
ErrorEnvelope ErrorEnvelope::fromJson(const JsonObjectReader& r) {
  return {r.required<std::string>("code"), r.required<std::string>("message")};
}

void ErrorEnvelope::toJson(JsonObjectWriter& w) const {
  w.put("code", code);
  w.put("message", message);
}

}  // namespace qmz
