/*
 * Checks the session records' JSON coding with tables whose rows pair a record name with the
 * reencode instantiation for its type, so one loop per test can decode and re-encode bodies of
 * different types. Each row is then compared as text, expected to throw DecodingError, or checked
 * by the start of its failure reason. Further tests build records directly to check
 * SessionOpenRequest's two proof fields, the keys SessionOpenResponse leaves out,
 * EndpointInventory's host order and equality, and SessionCommandRequest's typed payload. Encoded
 * output is compared as exact text, so the tests also pin down key order and upper-case UUIDs.
 */
#include <gtest/gtest.h>

#include "protocol/SessionRecords.hpp"
#include "RecordTesting.hpp"

namespace qmz {
namespace {

// The same UUID in both cases: decoding accepts either, and encoding writes the upper-case form,
// as the expected texts below show.
const char* const kIdUpper = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
const char* const kIdLower = "e621e1f8-c36c-495a-93fc-0c247a3e6e5f";

Uuid sampleId() { return *Uuid::parse(kIdUpper); }
// Whole seconds only, so encoding, which writes whole seconds, gives back exactly the expiry text
// in the expected JSON.
Date sampleDate() { return Date{std::chrono::seconds{1'740'819'907}}; }  // 2025-03-01T09:05:07Z

// Every key of each record is filled, so the text comes back unchanged only if encoding keeps the
// decoder's key order and writes every optional key that was read; awaiting_approval -1 coming
// back shows that field takes negative numbers.
TEST(SessionRecords, EveryRecordRoundTripsWithAllFields) {
  struct Case {
    const char* name;
    // Points at one reencode<T> instantiation, so records of different types fit in one table.
    std::string (*reencode)(const std::string&);
    std::string json;
  };
  // UUIDs in these inputs are upper case on purpose: a lower-case one would be written back upper
  // case and the text would no longer match.
  const Case cases[] = {
      {"PairCompleteRequest", reencode<PairCompleteRequest>,
       R"({"one_time_code":"123456","device_id":"dev-1","public_key":"BAAA","device_name":"Phone","model_identifier":"Model1,2","mac_address":"AA-BB-CC-DD-EE-FF"})"},
      {"PairCompleteResponse", reencode<PairCompleteResponse>,
       R"({"token":"dG9rZW4=","issued_at":"2025-03-01T09:05:07Z"})"},
      {"PairCodeResponse", reencode<PairCodeResponse>,
       R"({"one_time_code":"000001","expires_at":"2025-03-01T09:05:07Z"})"},
      {"SessionChallengeRequest", reencode<SessionChallengeRequest>,
       R"({"device_id":"dev-1","token":"dG9rZW4="})"},
      {"SessionChallengeResponse", reencode<SessionChallengeResponse>,
       R"({"challenge_id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","challenge":"Y2g=","expires_at":"2025-03-01T09:05:07Z"})"},
      {"SessionOpenRequest", reencode<SessionOpenRequest>,
       R"({"device_id":"dev-1","token":"dG9rZW4=","challenge_id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","signature":"MEUC"})"},
      {"SessionOpenResponse", reencode<SessionOpenResponse>,
       R"({"session_id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","expires_at":"2025-03-01T09:05:07Z","hostname":"Studio","username":"kai","hardware_id":"HW-1","mac_address":"aa:bb:cc:dd:ee:ff","endpoints":{"primary_host":"10.0.0.2","lan_host":"10.0.0.2","tailscale_host":"100.64.0.1","hostname":"studio.local","tailscale_hostname":"studio.tail"},"tls_pin_sha256":"ab01"})"},
      {"EndpointInventory", reencode<EndpointInventory>,
       R"({"primary_host":"10.0.0.2","lan_host":"","tailscale_host":"100.64.0.1","hostname":"h","tailscale_hostname":"t"})"},
      {"SessionStateResponse", reencode<SessionStateResponse>,
       R"({"active_session_id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","queue_depth":3,"awaiting_approval":-1})"},
      {"SessionCommandRequest", reencode<SessionCommandRequest>,
       R"({"kind":"text_submit","args":{"mode":"key","text":"hi"}})"},
      {"SessionCommandResponse", reencode<SessionCommandResponse>,
       R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","status":"queued"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reencode(c.json), c.json) << c.name;
  }
}

// Null and unknown keys are dropped on decoding, absent optional keys are not written back, and
// empty strings are kept as values; the session_id row also shows a lower-case UUID returning
// upper case.
TEST(SessionRecords, MinimalBodiesDecodeAndEncodeOnlyRequiredKeys) {
  struct Case {
    const char* name;
    std::string (*reencode)(const std::string&);
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"PairCompleteRequest", reencode<PairCompleteRequest>,
       R"({"one_time_code":"","device_id":"","public_key":"k","device_name":null,"extra":5})",
       R"({"one_time_code":"","device_id":"","public_key":"k"})"},
      {"SessionOpenRequest", reencode<SessionOpenRequest>,
       R"({"device_id":"d","token":"t","challenge_id":null})", R"({"device_id":"d","token":"t"})"},
      {"SessionOpenResponse", reencode<SessionOpenResponse>,
       R"({"session_id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","expires_at":"2025-03-01T09:05:07Z","endpoints":null})",
       R"({"session_id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","expires_at":"2025-03-01T09:05:07Z"})"},
      {"EndpointInventory", reencode<EndpointInventory>, R"({"primary_host":""})",
       R"({"primary_host":""})"},
      {"SessionStateResponse", reencode<SessionStateResponse>,
       R"({"queue_depth":0,"awaiting_approval":0})", R"({"queue_depth":0,"awaiting_approval":0})"},
      {"SessionCommandRequest", reencode<SessionCommandRequest>, R"({"kind":"pointer_move","args":{}})",
       R"({"kind":"pointer_move","args":{}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reencode(c.input), c.expected) << c.name;
  }
}

// Each body has a single defect and must make decoding throw, so reencode never reaches encoding.
// Several bodies are valid JSON whose values the record refuses: enum texts are matched by case
// ('Queued' fails), UUIDs need hyphens, dates need the T, and integers may not be fractional or
// quoted.
TEST(SessionRecords, MalformedBodiesFailAsAWhole) {
  struct Case {
    const char* name;
    std::string (*reencode)(const std::string&);
    std::string json;
  };
  const Case cases[] = {
      {"not an object", reencode<PairCompleteRequest>, R"(["one_time_code"])"},
      {"required key missing", reencode<PairCompleteRequest>,
       R"({"one_time_code":"1","device_id":"d"})"},
      {"required key null", reencode<PairCompleteRequest>,
       R"({"one_time_code":"1","device_id":null,"public_key":"k"})"},
      {"optional of wrong type", reencode<PairCompleteRequest>,
       R"({"one_time_code":"1","device_id":"d","public_key":"k","device_name":5})"},
      {"malformed uuid", reencode<SessionChallengeResponse>,
       R"({"challenge_id":"E621E1F8C36C495A93FC0C247A3E6E5F","challenge":"c","expires_at":"2025-03-01T09:05:07Z"})"},
      {"malformed date", reencode<PairCompleteResponse>,
       R"({"token":"t","issued_at":"2025-03-01 09:05:07"})"},
      {"optional uuid malformed", reencode<SessionOpenRequest>,
       R"({"device_id":"d","token":"t","challenge_id":"nope"})"},
      {"endpoints not an object", reencode<SessionOpenResponse>,
       R"({"session_id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","expires_at":"2025-03-01T09:05:07Z","endpoints":"10.0.0.2"})"},
      {"integer as text", reencode<SessionStateResponse>, R"({"queue_depth":"1","awaiting_approval":0})"},
      {"fractional integer", reencode<SessionStateResponse>, R"({"queue_depth":1.5,"awaiting_approval":0})"},
      {"args values not strings", reencode<SessionCommandRequest>,
       R"({"kind":"pointer_move","args":{"x":1,"y":2}})"},
      {"args not an object", reencode<SessionCommandRequest>, R"({"kind":"pointer_move","args":[]})"},
      {"unknown kind", reencode<SessionCommandRequest>, R"({"kind":"teleport","args":{}})"},
      {"unknown status", reencode<SessionCommandResponse>,
       R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","status":"Queued"})"},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(c.reencode(c.json), DecodingError) << c.name;
  }
}

TEST(SessionRecords, FirstFailureInKeyOrderIsReported) {
  // The reason a client gets names the first failing key in the record's key
  // order, whichever later keys are wrong as well.
  struct Case {
    const char* name;
    std::string (*reencode)(const std::string&);
    std::string json;
    // Checked as a prefix, so only the start of the reason must match.
    std::string reasonStart;
  };
  // The third row shows that a present but malformed challenge_id fails as corrupted data before
  // signature's wrong type is looked at, so optional keys are also checked in key order.
  const Case cases[] = {
      {"open request without keys", reencode<SessionOpenRequest>, "{}", "No such key 'device_id'"},
      {"open request, bad token and proof", reencode<SessionOpenRequest>,
       R"({"device_id":"d","token":5,"challenge_id":"nope","signature":1})",
       "Value was not of type 'String' at path 'token'"},
      {"open request, bad proof id and signature", reencode<SessionOpenRequest>,
       R"({"device_id":"d","token":"t","challenge_id":"nope","signature":1})",
       "Data corrupted at path 'challenge_id'"},
      {"command request without keys", reencode<SessionCommandRequest>, "{}", "No such key 'kind'"},
      {"command request, bad kind and args", reencode<SessionCommandRequest>,
       R"({"kind":"teleport","args":{"x":1}})", "Data corrupted at path 'kind'"},
  };
  for (const auto& c : cases) {
    try {
      c.reencode(c.json);
      // Reached only if decoding succeeded, which no row's body should allow.
      ADD_FAILURE() << c.name << ": decoded";
    } catch (const DecodingError& e) {
      EXPECT_TRUE(e.reason().starts_with(c.reasonStart)) << c.name << ": " << e.reason();
    }
  }
}

// The two-argument constructor leaves both proof fields empty and writes neither key; the
// four-argument one sets both.
TEST(SessionOpenRequest, ProofFieldsAreBothAbsentOrBothSetByConstruction) {
  SessionOpenRequest bare("d", "t");
  EXPECT_FALSE(bare.challengeID());
  EXPECT_FALSE(bare.signature());
  EXPECT_EQ(encodeJson(bare), R"({"device_id":"d","token":"t"})");

  SessionOpenRequest proved("d", "t", sampleId(), "sig");
  EXPECT_EQ(proved.challengeID(), sampleId());
  EXPECT_EQ(proved.signature(), "sig");

  // Only decoding can produce a request with one proof field.
  auto half = decodeJson<SessionOpenRequest>(
      std::string(R"({"device_id":"d","token":"t","challenge_id":")") + kIdLower + "\"}");
  // Decoding takes each proof key on its own; encoding writes back only the key that was present,
  // with the ID in upper case.
  EXPECT_EQ(half.challengeID(), sampleId());
  EXPECT_FALSE(half.signature());
  EXPECT_EQ(encodeJson(half), std::string(R"({"device_id":"d","token":"t","challenge_id":")") +
                                  kIdUpper + "\"}");
}

TEST(SessionOpenResponse, HostAnswerWithoutMacAddressLeavesTheKeyOut) {
  // Arguments follow the record's key order, so the two nullopts are username and mac_address; the
  // inventory's four absent hosts are likewise left out of the nested object.
  SessionOpenResponse response{sampleId(), sampleDate(), "Studio", std::nullopt, "HW",
                               std::nullopt, EndpointInventory{"10.0.0.2", std::nullopt,
                                                               std::nullopt, std::nullopt,
                                                               std::nullopt},
                               "pin"};
  std::string text = encodeJson(response);
  EXPECT_EQ(text.find("mac_address"), std::string::npos);
  EXPECT_EQ(text,
            R"({"session_id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","expires_at":"2025-03-01T09:05:07Z","hostname":"Studio","hardware_id":"HW","endpoints":{"primary_host":"10.0.0.2"},"tls_pin_sha256":"pin"})");
}

TEST(EndpointInventory, CandidateHostsOrderSkipsAbsentEmptyAndRepeatedTexts) {
  struct Case {
    const char* name;
    EndpointInventory inventory;
    std::vector<std::string> expected;
  };
  const std::nullopt_t none = std::nullopt;
  const Case cases[] = {
      {"lan equals primary, empty vpn name", {"10.0.0.2", "10.0.0.2", none, "studio.local", ""},
       {"10.0.0.2", "studio.local"}},
      {"vpn name before host name", {"p", "l", "t", "h", "tn"}, {"p", "l", "t", "tn", "h"}},
      {"case differences are kept", {"Studio", none, none, "studio", none}, {"Studio", "studio"}},
      {"blanks are kept, later duplicate dropped", {" ", "a", "a", none, " "}, {" ", "a"}},
      {"empty primary and nothing else", {"", none, "", none, none}, {}},
      {"empty primary, later hosts kept", {"", "l", none, none, none}, {"l"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.inventory.candidateHosts(), c.expected) << c.name;
  }
}

// Equality compares every field, optionals included, so an absent lan host differs from an empty
// one, and texts compare with their case.
TEST(EndpointInventory, AbsentDiffersFromEmpty) {
  EndpointInventory a{"p", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  EndpointInventory b{"p", "", std::nullopt, std::nullopt, std::nullopt};
  EndpointInventory c{"p", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_NE(a, b);
  EXPECT_EQ(a, c);
  EXPECT_NE(a, (EndpointInventory{"P", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
}

TEST(SessionCommandRequest, BuiltFromPayloadAndValidatedOnlyOnRequest) {
  // The Scroll2D integers are written into args as decimal strings, and payload() rebuilds the
  // typed value from those strings.
  SessionCommandRequest request(CommandPayload::Scroll2D{-3, 4});
  EXPECT_EQ(request.kind(), CommandKind::scroll2D);
  EXPECT_EQ(encodeJson(request), R"({"kind":"scroll_2d","args":{"dx":"-3","dy":"4"}})");
  CommandPayload payload = request.payload();
  const auto* scroll = payload.get<CommandPayload::Scroll2D>();
  ASSERT_NE(scroll, nullptr);
  EXPECT_EQ(scroll->dx, -3);

  // Decoding accepts pointer_move with empty args because args only have to be an object of
  // strings; whether the kind's arguments are all there is checked only when payload() is called,
  // which then throws CommandPayloadError.
  auto empty = decodeJson<SessionCommandRequest>(R"({"kind":"pointer_move","args":{}})");
  try {
    (void)empty.payload();
    FAIL() << "payload() accepted missing arguments";
  } catch (const CommandPayloadError& e) {
    EXPECT_EQ(e.kind(), CommandPayloadError::Kind::missingArgument);
  }
}

}  // namespace
}  // namespace qmz
