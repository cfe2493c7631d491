/*
 * Converts CommandErrorCode between its named cases and wire text through one table searched in
 * both directions. Any unrecognised text is kept in the unknown case, so it is written back
 * unchanged.
 */
#include "protocol/CommandVocabulary.hpp"

namespace qmz {
namespace {

using Code = CommandErrorCode::Code;

constexpr std::array<std::pair<Code, std::string_view>, 9> kNamedCodes{{
    {Code::accessibilityNotGranted, "accessibility_not_granted"},
    {Code::unsupportedArgs, "unsupported_args"},
    {Code::eventCreateFailed, "event_create_failed"},
    {Code::pasteboardWriteFailed, "pasteboard_write_failed"},
    {Code::executionFailed, "execution_failed"},
    {Code::queueFull, "queue_full"},
    {Code::approvalTimeout, "approval_timeout"},
    {Code::rejectedByUser, "rejected_by_user"},
    {Code::queueTimeout, "queue_timeout"},
}};

}  // namespace

// Keeps the text as given, even a named code's wire text, and such a value does not equal the
// named code.
CommandErrorCode CommandErrorCode::unknown(std::string text) { return {Code::unknown, std::move(text)}; }

// Only an exact match names a code: "queue_full" gives queueFull, while "QUEUE_FULL" becomes
// unknown.
CommandErrorCode CommandErrorCode::fromRawValue(std::string_view text) {
  for (const auto& [code, wire] : kNamedCodes) {
    if (wire == text) return CommandErrorCode(code);
  }
  return unknown(std::string(text));
}

// Unknown has no row in the table, so it falls through to its held text.
std::string CommandErrorCode::rawValue() const {
  for (const auto& [code, wire] : kNamedCodes) {
    if (code == code_) return std::string(wire);
  }
  return text_;
}

}  // namespace qmz
