#pragma once

// The assistant API's bodies and the frames of the assistant event stream.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/CaptureTarget.hpp"
#include "protocol/CommandPayload.hpp"
#include "protocol/Json.hpp"

namespace qmz {

/// The kind of an event. Types this side does not know are kept verbatim in
/// `unknown`, so a newer peer's event type survives a round trip.
class AIEventType {
 public:
  enum class Type {
    unknown,
    connected,
    approvalRequired,
    commandResult,
    humanInstruction,
    captureTargetChanged,
  };

  /// A named type (not `unknown`).
  constexpr AIEventType(Type type) : type_(type) {}  // NOLINT: implicit by design
  /// The catch-all holding any text.
  static AIEventType unknown(std::string text);

  /// Never fails: the named type whose wire text equals `text` exactly, else
  /// `unknown` holding `text`.
  static AIEventType fromRawValue(std::string_view text);

  Type type() const { return type_; }
  /// The wire text of a named type, or the held text of `unknown`.
  std::string rawValue() const;

  /// Same named case, or both unknown with equal texts. A named type never
  /// equals an unknown one, even one holding its wire text.
  friend bool operator==(const AIEventType& a, const AIEventType& b) {
    return a.type_ == b.type_ && (a.type_ != Type::unknown || a.text_ == b.text_);
  }

 private:
  AIEventType(Type type, std::string text) : type_(type), text_(std::move(text)) {}

  Type type_;
  std::string text_;  // only for `unknown`
};

template <>
struct JsonCodec<AIEventType> {
  static std::string_view typeName() { return "String"; }
  static AIEventType decode(const JsonValue& j, const CodingPath& path) {
    return AIEventType::fromRawValue(JsonCodec<std::string>::decode(j, path));
  }
  static Json encode(const AIEventType& v) { return v.rawValue(); }
};

/// One event for the assistants (and the device's event socket). Which
/// optional fields are filled depends on the type; the rest stay absent.
struct AIEvent {
  AIEventType type;
  std::optional<Uuid> commandID;
  std::optional<CommandStatus> status;
  std::optional<CommandErrorCode> errorCode;
  std::optional<std::string> text;
  std::optional<CaptureTarget> captureTarget;
  Date timestamp;  // when the event was made

  static AIEvent fromJson(const JsonObjectReader& r);
  void toJson(JsonObjectWriter& w) const;
};

/// The queue state an assistant polls.
struct AIStateResponse {
  std::int64_t queueDepth;
  /// End of the hold on assistant commands after a device command; present
  /// only while it lies ahead.
  std::optional<Date> pausedUntil;
  std::int64_t awaitingApproval;

  static AIStateResponse fromJson(const JsonObjectReader& r);
  void toJson(JsonObjectWriter& w) const;
};

/// An assistant's command in its wire form. Built only from a typed payload;
/// decoding checks types but not the arguments, which payload() validates.
class AICommandCreateRequest {
 public:
  explicit AICommandCreateRequest(const CommandPayload& payload);

  CommandKind kind() const { return kind_; }
  const CommandArgs& args() const { return args_; }

  /// The checked typed command; throws CommandPayloadError.
  CommandPayload payload() const { return CommandPayload(kind_, args_); }

  static AICommandCreateRequest fromJson(const JsonObjectReader& r);
  void toJson(JsonObjectWriter& w) const;

 private:
  AICommandCreateRequest(CommandKind kind, CommandArgs args);

  CommandKind kind_;
  CommandArgs args_;
};

/// The answer to an assistant's submission.
struct AICommandCreateResponse {
  Uuid id;
  CommandStatus status;

  static AICommandCreateResponse fromJson(const JsonObjectReader& r);
  void toJson(JsonObjectWriter& w) const;
};

/// A generic error body of the shared vocabulary; the host's own HTTP errors
/// use a different body.
struct ErrorEnvelope {
  std::string code;
  std::string message;

  static ErrorEnvelope fromJson(const JsonObjectReader& r);
  void toJson(JsonObjectWriter& w) const;
};

}  // namespace qmz
