#pragma once

// The checked, typed form of a command's arguments.

#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <variant>

#include "protocol/CommandVocabulary.hpp"

namespace qmz {

/// A command's arguments on the wire: argument name to text.
using CommandArgs = std::map<std::string, std::string>;

enum class ClickButton { left, right };

template <>
struct WireEnumTraits<ClickButton> {
  static constexpr std::string_view typeName = "ClickButton";
  static constexpr std::array<std::pair<ClickButton, std::string_view>, 2> cases{{
      {ClickButton::left, "left"},
      {ClickButton::right, "right"},
  }};
};

/// How text reaches the focused application: pasted, or typed as keys.
enum class TextSubmitMode { paste, key };

template <>
struct WireEnumTraits<TextSubmitMode> {
  static constexpr std::string_view typeName = "TextSubmitMode";
  static constexpr std::array<std::pair<TextSubmitMode, std::string_view>, 2> cases{{
      {TextSubmitMode::paste, "paste"},
      {TextSubmitMode::key, "key"},
  }};
};

/// Declared for clients; the host itself never reads it.
enum class TextInputMode { direct, ai };

template <>
struct WireEnumTraits<TextInputMode> {
  static constexpr std::string_view typeName = "TextInputMode";
  static constexpr std::array<std::pair<TextInputMode, std::string_view>, 2> cases{{
      {TextInputMode::direct, "direct"},
      {TextInputMode::ai, "ai"},
  }};
};

/// An argument that is missing or unusable. Only the first failing check of a
/// command is reported.
class CommandPayloadError : public std::exception {
 public:
  enum class Kind { missingArgument, invalidArgument };

  static CommandPayloadError missingArgument(std::string name);
  static CommandPayloadError invalidArgument(std::string name, std::string value);

  Kind kind() const { return kind_; }
  const std::string& name() const { return name_; }
  /// The rejected text as received (invalid arguments only).
  const std::string& value() const { return value_; }
  /// "Missing required argument: x" or "Invalid value for argument 'x': abc".
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  CommandPayloadError(Kind kind, std::string name, std::string value);

  Kind kind_;
  std::string name_;
  std::string value_;
  std::string description_;
};

/// A command with every argument parsed, range-checked and defaulted.
class CommandPayload {
 public:
  struct PointerMove { double x; double y; };
  struct PointerClick { double x; double y; ClickButton button; };
  struct PointerDoubleClick { double x; double y; ClickButton button; };
  struct Scroll { std::int64_t dy; };
  struct Scroll2D { std::int64_t dx; std::int64_t dy; };
  struct Shortcut { std::string combo; };
  struct TextSubmit { std::string text; TextSubmitMode mode; };
  struct AiTextSubmit { std::string text; };
  struct PointerDown { double x; double y; ClickButton button; };
  struct PointerUp { double x; double y; ClickButton button; };
  struct PointerDrag { double x; double y; ClickButton button; };

  /// Same order as CommandKind: the n-th alternative belongs to the n-th kind.
  using Value = std::variant<PointerMove, PointerClick, PointerDoubleClick, Scroll, Scroll2D,
                             Shortcut, TextSubmit, AiTextSubmit, PointerDown, PointerUp, PointerDrag>;

  /// The largest number of user-perceived characters a text may have.
  static constexpr std::size_t textSubmitMaxLength = 100000;

  /// The checking constructor: parses `args` for `kind`, in the documented
  /// order of checks; throws CommandPayloadError for the first failure.
  CommandPayload(CommandKind kind, const CommandArgs& args);

  template <class Case>
    requires std::is_constructible_v<Value, Case>
  CommandPayload(Case value) : value_(std::move(value)) {}  // NOLINT: implicit by design

  CommandKind kind() const { return static_cast<CommandKind>(value_.index()); }
  /// Canonical text arguments: coordinates "%.2f", button and mode always present.
  CommandArgs args() const;

  const Value& value() const { return value_; }
  template <class Case>
  const Case* get() const { return std::get_if<Case>(&value_); }

 private:
  Value value_;
};

/// Number of extended grapheme clusters (user-perceived characters) in UTF-8
/// text.
std::size_t graphemeCount(std::string_view utf8);

/// Renders a coordinate as "%.2f" regardless of the process locale.
std::string formatCoordinate(double value);

}  // namespace qmz
