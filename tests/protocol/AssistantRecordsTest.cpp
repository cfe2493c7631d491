/*
 * Tests the JSON records exchanged for assistant commands and events: the event type that keeps
 * unrecognised texts, AIEvent with its optional fields, the state response, command creation
 * requests and responses, and the error envelope. Most checks decode a literal and re-encode it,
 * expecting the exact original text. This pins key order, the omission of absent optionals and the
 * timestamp format. Failures are checked through DecodingError. Argument validation for a create
 * request is shown to happen only when payload() is called, not at decode time.
 */
#include <gtest/gtest.h>

#include "protocol/AssistantRecords.hpp"

namespace qmz {
namespace {

// Fixed command id used wherever a record needs one.
const char* const kId = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";

// A whole-second instant. The tests below expect it encoded without fractional seconds.
Date sampleDate() { return Date{std::chrono::seconds{1'740'819'907}}; }  // 2025-03-01T09:05:07Z

TEST(AIEventType, NamedTextsMapToCasesAndOthersAreKept) {
  using Type = AIEventType::Type;
  struct Case {
    const char* text;
    Type type;
  };
  const Case named[] = {
      {"connected", Type::connected},
      {"approval_required", Type::approvalRequired},
      {"command_result", Type::commandResult},
      {"human_instruction", Type::humanInstruction},
      {"capture_target_changed", Type::captureTargetChanged},
  };
  for (const auto& c : named) {
    auto type = AIEventType::fromRawValue(c.text);
    EXPECT_EQ(type.type(), c.type) << c.text;
    EXPECT_EQ(type.rawValue(), c.text);
  }
  // Matching is exact and case-sensitive. "Connected" and the empty string become unknown, keep
  // their text, and equal an unknown() built from the same text.
  for (const char* text : {"queue_paused", "Connected", ""}) {
    auto type = AIEventType::fromRawValue(text);
    EXPECT_EQ(type.type(), Type::unknown) << text;
    EXPECT_EQ(type.rawValue(), text);
    EXPECT_EQ(type, AIEventType::unknown(text));
  }
  // An unknown holding a known name is not the named case, and unknowns with different texts
  // differ, so equality looks at both case and raw text.
  EXPECT_NE(AIEventType::unknown("connected"), AIEventType(Type::connected));
  EXPECT_NE(AIEventType::unknown("a"), AIEventType::unknown("b"));
  // A JSON number is not a string, so decoding fails here instead of producing an unknown type.
  EXPECT_THROW(decodeJson<AIEventType>("5"), DecodingError);
}

TEST(AIEvent, EachProducedShapeRoundTrips) {
  const std::string ts = R"("timestamp":"2025-03-01T09:05:07Z")";
  const std::string id = std::string(R"("command_id":")") + kId + "\"";
  // The encoder writes keys in a fixed order: type, command_id, status, then error_code or text,
  // capture_target, timestamp. A round trip matches only when each literal uses that order. An
  // unrecognised type round-trips with just its text and timestamp.
  const std::string cases[] = {
      "{\"type\":\"connected\"," + ts + "}",
      "{\"type\":\"approval_required\"," + id + ",\"status\":\"queued\"," + ts + "}",
      "{\"type\":\"command_result\"," + id + R"(,"status":"failed","error_code":"event_create_failed",)" + ts + "}",
      "{\"type\":\"command_result\"," + id + R"(,"status":"rejected","error_code":"approval_timeout",)" + ts + "}",
      "{\"type\":\"human_instruction\"," + id + R"(,"status":"succeeded","text":"run the tests",)" + ts + "}",
      R"({"type":"capture_target_changed","capture_target":{"type":"display"},)" + ts + "}",
      R"({"type":"queue_paused",)" + ts + "}",
  };
  for (const auto& json : cases) {
    EXPECT_EQ(encodeJson(decodeJson<AIEvent>(json)), json);
  }
}

TEST(AIEvent, ConnectedEventHasOnlyTypeAndTimestamp) {
  // Positional fields end with the timestamp. Every nullopt field is left out of the encoding
  // instead of being written as null.
  AIEvent event{AIEventType::Type::connected, std::nullopt, std::nullopt, std::nullopt,
                std::nullopt, std::nullopt, sampleDate()};
  EXPECT_EQ(encodeJson(event), R"({"type":"connected","timestamp":"2025-03-01T09:05:07Z"})");
}

TEST(AIEvent, UnknownStatusFailsButUnknownErrorCodeIsKept) {
  // Unlike status, error_code keeps unrecognised codes as Code::unknown with their raw text. An
  // explicit null text decodes as absent.
  auto withCode = decodeJson<AIEvent>(
      R"({"type":"command_result","error_code":"paused","text":null,"timestamp":"2025-03-01T09:05:07Z"})");
  ASSERT_TRUE(withCode.errorCode);
  EXPECT_EQ(withCode.errorCode->code(), CommandErrorCode::Code::unknown);
  EXPECT_EQ(withCode.errorCode->rawValue(), "paused");
  EXPECT_FALSE(withCode.text);

  // Decoding rejects each of these: a status outside the known set, a missing timestamp, a missing
  // type, a command_id that is not a valid id, and a capture target of unknown type.
  const char* failing[] = {
      R"({"type":"command_result","status":"paused","timestamp":"2025-03-01T09:05:07Z"})",
      R"({"type":"command_result"})",
      R"({"timestamp":"2025-03-01T09:05:07Z"})",
      R"({"type":"command_result","command_id":"x","timestamp":"2025-03-01T09:05:07Z"})",
      R"({"type":"capture_target_changed","capture_target":{"type":"screen"},"timestamp":"2025-03-01T09:05:07Z"})",
  };
  for (const char* json : failing) {
    EXPECT_THROW(decodeJson<AIEvent>(json), DecodingError) << json;
  }
}

TEST(AIStateResponse, PausedUntilIsOmittedWhenAbsentAndNullReadsAbsent) {
  // An absent pausedUntil is dropped from the output, not written as null. The keys keep the order
  // queue_depth, paused_until, awaiting_approval.
  EXPECT_EQ(encodeJson(AIStateResponse{2, std::nullopt, 1}), R"({"queue_depth":2,"awaiting_approval":1})");
  EXPECT_EQ(encodeJson(AIStateResponse{0, sampleDate(), 0}),
            R"({"queue_depth":0,"paused_until":"2025-03-01T09:05:07Z","awaiting_approval":0})");
  auto decoded =
      decodeJson<AIStateResponse>(R"({"queue_depth":0,"paused_until":null,"awaiting_approval":0})");
  EXPECT_FALSE(decoded.pausedUntil);
  // paused_until may be missing, but awaiting_approval has no default, so leaving it out fails.
  EXPECT_THROW(decodeJson<AIStateResponse>(R"({"queue_depth":0})"), DecodingError);
}

TEST(AICommandCreateRequest, DecodesTypesOnlyAndChecksArgumentsOnRequest) {
  // Decoding needs a known kind and a present args object of string values. A numeric dy fails on
  // its type, not because scroll needs dy.
  const char* failing[] = {
      R"({"kind":"scroll"})",
      R"({"kind":"scroll","args":{"dy":3}})",
      R"({"kind":"scroll","args":null})",
      R"({"kind":"warp","args":{}})",
  };
  for (const char* json : failing) {
    EXPECT_THROW(decodeJson<AICommandCreateRequest>(json), DecodingError) << json;
  }

  // The first failing key in key order is the one reported.
  for (const char* json : {"{}", R"({"kind":"warp","args":{"dy":3}})"}) {
    try {
      (void)decodeJson<AICommandCreateRequest>(json);
      ADD_FAILURE() << json;
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.codingPath().empty() ? e.key() : e.codingPath().front(), "kind") << e.reason();
    }
  }

  // Empty args decode and re-encode unchanged. The missing dy surfaces only when payload()
  // validates the arguments.
  auto empty = decodeJson<AICommandCreateRequest>(R"({"kind":"scroll","args":{}})");
  EXPECT_EQ(encodeJson(empty), R"({"kind":"scroll","args":{}})");
  try {
    (void)empty.payload();
    FAIL() << "payload() accepted missing arguments";
  } catch (const CommandPayloadError& e) {
    EXPECT_EQ(e.kind(), CommandPayloadError::Kind::missingArgument);
    EXPECT_EQ(e.name(), "dy");
  }
}

TEST(AICommandCreateRequest, BuiltFromPayloadCarriesCanonicalArguments) {
  // Building from a CommandPayload takes its canonical args, so the default mode is filled in. The
  // encoded args appear with keys in alphabetical order.
  CommandPayload payload(CommandKind::textSubmit, CommandArgs{{"text", "ls"}});
  AICommandCreateRequest request(payload);
  EXPECT_EQ(request.kind(), CommandKind::textSubmit);
  EXPECT_EQ(request.args(), (CommandArgs{{"mode", "paste"}, {"text", "ls"}}));
  EXPECT_EQ(encodeJson(request), R"({"kind":"text_submit","args":{"mode":"paste","text":"ls"}})");
}

TEST(AssistantRecords, ResponseAndErrorBodiesRoundTripAndNeedBothKeys) {
  // A create response needs both id and status. An error envelope's message must be a string, even
  // an empty one, so null fails.
  const std::string response = std::string(R"({"id":")") + kId + R"(","status":"running"})";
  EXPECT_EQ(encodeJson(decodeJson<AICommandCreateResponse>(response)), response);
  EXPECT_THROW(decodeJson<AICommandCreateResponse>(R"({"status":"running"})"), DecodingError);

  const std::string error = R"({"code":"bad","message":""})";
  EXPECT_EQ(encodeJson(decodeJson<ErrorEnvelope>(error)), error);
  EXPECT_THROW(decodeJson<ErrorEnvelope>(R"({"code":"bad","message":null})"), DecodingError);
}

}  // namespace
}  // namespace qmz
