#pragma once

// The names of every command, who sent it, how it ended and why it failed.

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "protocol/Json.hpp"

namespace qmz {

/// What a command does. The order is shared with CommandPayload's cases.
enum class CommandKind {
  pointerMove,
  pointerClick,
  pointerDoubleClick,
  scroll,
  scroll2D,
  shortcut,
  textSubmit,
  aiTextSubmit,
  pointerDown,
  pointerUp,
  pointerDrag,
};

template <>
struct WireEnumTraits<CommandKind> {
  static constexpr std::string_view typeName = "CommandKind";
  static constexpr std::array<std::pair<CommandKind, std::string_view>, 11> cases{{
      {CommandKind::pointerMove, "pointer_move"},
      {CommandKind::pointerClick, "pointer_click"},
      {CommandKind::pointerDoubleClick, "pointer_double_click"},
      {CommandKind::scroll, "scroll"},
      {CommandKind::scroll2D, "scroll_2d"},
      {CommandKind::shortcut, "shortcut"},
      {CommandKind::textSubmit, "text_submit"},
      {CommandKind::aiTextSubmit, "ai_text_submit"},
      {CommandKind::pointerDown, "pointer_down"},
      {CommandKind::pointerUp, "pointer_up"},
      {CommandKind::pointerDrag, "pointer_drag"},
  }};
};

/// Who sent a command: a person on a paired device, or a local assistant.
enum class CommandSource { human, assistant };

template <>
struct WireEnumTraits<CommandSource> {
  static constexpr std::string_view typeName = "CommandSource";
  static constexpr std::array<std::pair<CommandSource, std::string_view>, 2> cases{{
      {CommandSource::human, "human"},
      {CommandSource::assistant, "ai"},
  }};
};

/// Where a command stands.
enum class CommandStatus { queued, running, succeeded, failed, rejected, expired };

template <>
struct WireEnumTraits<CommandStatus> {
  static constexpr std::string_view typeName = "CommandStatus";
  static constexpr std::array<std::pair<CommandStatus, std::string_view>, 6> cases{{
      {CommandStatus::queued, "queued"},
      {CommandStatus::running, "running"},
      {CommandStatus::succeeded, "succeeded"},
      {CommandStatus::failed, "failed"},
      {CommandStatus::rejected, "rejected"},
      {CommandStatus::expired, "expired"},
  }};
};

/// Why a command failed. Codes this side does not know are kept verbatim in
/// the `unknown` case, so a newer peer's code survives a round trip.
class CommandErrorCode {
 public:
  enum class Code {
    unknown,
    accessibilityNotGranted,
    unsupportedArgs,
    eventCreateFailed,
    pasteboardWriteFailed,
    executionFailed,
    queueFull,
    approvalTimeout,
    rejectedByUser,
    queueTimeout,
  };

  /// A named code (not `unknown`).
  constexpr CommandErrorCode(Code code) : code_(code) {}  // NOLINT: implicit by design
  /// The catch-all holding any text.
  static CommandErrorCode unknown(std::string text);

  /// Never fails: the named code whose wire text equals `text` exactly, else
  /// `unknown` holding `text`.
  static CommandErrorCode fromRawValue(std::string_view text);

  Code code() const { return code_; }
  /// The wire text of a named code, or the held text of `unknown`.
  std::string rawValue() const;

  /// Same named case, or both unknown with equal texts. A named code never
  /// equals an unknown one, even one holding its wire text.
  friend bool operator==(const CommandErrorCode& a, const CommandErrorCode& b) {
    return a.code_ == b.code_ && (a.code_ != Code::unknown || a.text_ == b.text_);
  }

 private:
  CommandErrorCode(Code code, std::string text) : code_(code), text_(std::move(text)) {}

  Code code_;
  std::string text_;  // only for `unknown`
};

template <>
struct JsonCodec<CommandErrorCode> {
  static std::string_view typeName() { return "String"; }
  static CommandErrorCode decode(const JsonValue& j, const CodingPath& path) {
    return CommandErrorCode::fromRawValue(JsonCodec<std::string>::decode(j, path));
  }
  static Json encode(const CommandErrorCode& v) { return v.rawValue(); }
};

}  // namespace qmz
