/*
 * Tests that the command vocabulary enums, error codes, results and commands keep their exact wire
 * texts through JSON. Enum kinds and sources round-trip only through their raw texts and refuse
 * anything else. Error codes instead keep unknown texts. A command is built from a typed payload
 * into canonical string arguments, encodes and decodes unchanged, and checks those arguments only
 * when its payload is asked for.
 */
#include <gtest/gtest.h>

#include "protocol/ControlCommand.hpp"

namespace qmz {
namespace {

TEST(CommandVocabulary, EveryKindRoundTripsThroughItsWireText) {
  // Every case is checked both through the raw text lookup and as a quoted JSON string, so a text
  // that works in one path but not the other fails here.
  for (CommandKind kind : allCases<CommandKind>()) {
    auto text = rawValue(kind);
    EXPECT_EQ(fromRawValue<CommandKind>(text), kind) << text;
    EXPECT_EQ(decodeJson<CommandKind>("\"" + std::string(text) + "\""), kind);
  }
  // Wire texts differ from case names, so these two spot checks pin the spelling of cases whose
  // names do not map plainly.
  EXPECT_EQ(rawValue(CommandKind::scroll2D), "scroll_2d");
  EXPECT_EQ(rawValue(CommandSource::assistant), "ai");
}

TEST(CommandVocabulary, UnknownEnumTextsFailToDecode) {
  // Decoding is exact and case-sensitive. An empty string fails, and so does a bare number where a
  // string is expected.
  for (const char* text : {"\"pointer_teleport\"", "\"Pointer_move\"", "\"\"", "1"}) {
    EXPECT_THROW(decodeJson<CommandKind>(text), DecodingError) << text;
  }
  // The source case is named assistant but its wire text is "ai", so the case name itself is
  // refused.
  EXPECT_THROW(decodeJson<CommandSource>("\"assistant\""), DecodingError);
  EXPECT_THROW(decodeJson<CommandStatus>("\"Queued\""), DecodingError);
  // The raw text lookup reports a miss as an empty result rather than throwing.
  EXPECT_FALSE(fromRawValue<CommandStatus>("done"));
}

// Unlike the enums, an error code never fails on unknown text. It keeps the text as an unknown
// code, and equality compares both the code and the kept text.
TEST(CommandErrorCode, UnknownTextsAreKeptAndNeverEqualNamedCodes) {
  using Code = CommandErrorCode::Code;
  EXPECT_EQ(CommandErrorCode::fromRawValue("queue_full"), CommandErrorCode(Code::queueFull));
  struct Case {
    const char* text;
  };
  for (const char* text : {"disk_on_fire", "", "Queue_Full"}) {
    auto code = CommandErrorCode::fromRawValue(text);
    EXPECT_EQ(code.code(), Code::unknown) << text;
    EXPECT_EQ(code.rawValue(), text);
    EXPECT_EQ(code, CommandErrorCode::unknown(text));
  }
  // An unknown code whose text matches a named one is still unequal to it, so unknown codes cannot
  // pose as known ones.
  EXPECT_NE(CommandErrorCode::unknown("queue_full"), CommandErrorCode(Code::queueFull));
  EXPECT_NE(CommandErrorCode::unknown("a"), CommandErrorCode::unknown("b"));
}

// An absent error code is left out of the encoded object, and an explicit null decodes as absent.
// latency_ms and a parseable id are required.
TEST(CommandResult, ErrorCodeIsOmittedWhenAbsentAndNullReadsAbsent) {
  auto id = *Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  CommandResult result{id, CommandStatus::succeeded, std::nullopt, 12};
  EXPECT_EQ(encodeJson(result),
            R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","status":"succeeded","latency_ms":12})");

  // A lowercase id is accepted on decode.
  auto decoded = decodeJson<CommandResult>(
      R"({"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","status":"failed","error_code":null,"latency_ms":0})");
  EXPECT_FALSE(decoded.errorCode);

  auto unknown = decodeJson<CommandResult>(
      R"({"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","status":"failed","error_code":"disk_on_fire","latency_ms":3})");
  ASSERT_TRUE(unknown.errorCode);
  EXPECT_EQ(unknown.errorCode->rawValue(), "disk_on_fire");
  // An unknown error code text survives re-encoding as written.
  EXPECT_NE(encodeJson(unknown).find(R"("error_code":"disk_on_fire")"), std::string::npos);

  EXPECT_THROW(decodeJson<CommandResult>(R"({"id":"nope","status":"failed","latency_ms":0})"),
               DecodingError);
  // This body lacks latency_ms, so the field is required even at zero.
  EXPECT_THROW(decodeJson<CommandResult>(
                   R"({"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","status":"failed"})"),
               DecodingError);
}

TEST(ControlCommand, BuiltFromPayloadStoresCanonicalArguments) {
  auto id = Uuid::random();
  Date at = Date{std::chrono::seconds{1'740'819'907}};
  auto command = ControlCommand::make(id, CommandSource::human, 100,
                                      CommandPayload::PointerClick{12.3456, 7, ClickButton::left},
                                      false, at);
  EXPECT_EQ(command.kind, CommandKind::pointerClick);
  // Arguments are stored as text with two decimals: 12.3456 becomes "12.35" and 7 becomes "7.00".
  EXPECT_EQ(command.args, (CommandArgs{{"x", "12.35"}, {"y", "7.00"}, {"button", "left"}}));
  auto payload = command.payload();
  const auto* click = payload.get<CommandPayload::PointerClick>();
  ASSERT_NE(click, nullptr);
  // The payload is read back from the stored text, so x is 12.35 and not the original 12.3456.
  EXPECT_DOUBLE_EQ(click->x, 12.35);
  EXPECT_DOUBLE_EQ(click->y, 7.0);
  EXPECT_EQ(click->button, ClickButton::left);

  std::string json = encodeJson(command);
  EXPECT_EQ(json, R"({"id":")" + id.string() +
                      R"(","source":"human","priority":100,"kind":"pointer_click","args":{"button":"left","x":"12.35","y":"7.00"},"dangerous":false,"created_at":"2025-03-01T09:05:07Z"})");
  auto back = decodeJson<ControlCommand>(json);
  EXPECT_EQ(back.id, id);
  EXPECT_EQ(back.createdAt, at);
  EXPECT_EQ(back.args, command.args);
}

// Decoding a command does not check its arguments against its kind. Only payload() does, so a
// shortcut with empty args decodes and then fails when its payload is asked for.
TEST(ControlCommand, DecodesWithoutCheckingArgumentsUntilAsked) {
  auto command = decodeJson<ControlCommand>(
      R"({"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","source":"ai","priority":100,"kind":"shortcut","args":{},"dangerous":true,"created_at":"2025-03-01T09:05:07Z"})");
  EXPECT_EQ(command.source, CommandSource::assistant);
  try {
    command.payload();
    FAIL();
  } catch (const CommandPayloadError& e) {
    EXPECT_EQ(e.description(), "Missing required argument: combo");
  }
  // Argument values must be JSON strings: a number in args fails the decode itself, not later.
  EXPECT_THROW(decodeJson<ControlCommand>(
                   R"({"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","source":"ai","priority":100,"kind":"shortcut","args":{"a":1},"dangerous":true,"created_at":"2025-03-01T09:05:07Z"})"),
               DecodingError);
}

}  // namespace
}  // namespace qmz
