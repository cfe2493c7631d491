/*
 * Checks the WebRTC signaling records' JSON coding, the ClientInfo and QualityPreset helpers, and
 * ClientMessage, a tagged form whose type key decides what payload holds. Round-trip and failure
 * tables share the reencode helper, while decodeFailure keeps the caught DecodingError so the
 * ClientMessage table can check its kind, coding path, key and description one by one.
 */
#include <gtest/gtest.h>

#include "protocol/SignalingRecords.hpp"
#include "RecordTesting.hpp"

namespace qmz {
namespace {

// Decodes `json` as T and returns the failure's kind and description.
template <class T>
std::optional<DecodingError> decodeFailure(const std::string& json) {
  // Returns an empty optional when decoding succeeds, so callers must check it before reading the
  // error.
  try {
    (void)decodeJson<T>(json);
  } catch (const DecodingError& e) {
    return e;
  }
  return std::nullopt;
}

// Rows whose expected text differs from the input show the rules: null optionals and unknown keys
// vanish, and scale_factor is written as 2.0 when given as 2, so it is a floating-point field. sdp
// texts with escaped CR LF come back unchanged, and sdp_mline_index keeps -1 and 2147483647, the
// int32 maximum.
TEST(SignalingRecords, RoundTripsAndOptionalRules) {
  struct Case {
    const char* name;
    std::string (*reencode)(const std::string&);
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"offer with client info", reencode<WebRTCOfferRequest>,
       R"({"sdp":"v=0\r\n","type":"offer","client_info":{"screen_width":1170,"screen_height":2532,"scale_factor":3.0,"preferred_preset":"lite"}})",
       R"({"sdp":"v=0\r\n","type":"offer","client_info":{"screen_width":1170,"screen_height":2532,"scale_factor":3.0,"preferred_preset":"lite"}})"},
      {"offer without client info", reencode<WebRTCOfferRequest>, R"({"sdp":"","type":"pranswer"})",
       R"({"sdp":"","type":"pranswer"})"},
      {"offer with null client info", reencode<WebRTCOfferRequest>,
       R"({"sdp":"s","type":"offer","client_info":null,"other":1})", R"({"sdp":"s","type":"offer"})"},
      {"answer", reencode<WebRTCOfferResponse>, R"({"sdp":"a","type":"answer"})",
       R"({"sdp":"a","type":"answer"})"},
      {"renegotiate request", reencode<SessionRenegotiateRequest>, R"({"offer_sdp":"o"})",
       R"({"offer_sdp":"o"})"},
      {"renegotiate response", reencode<SessionRenegotiateResponse>, R"({"answer_sdp":"a"})",
       R"({"answer_sdp":"a"})"},
      {"candidate with mid", reencode<ICECandidateRequest>,
       R"({"candidate":"candidate:1 1 udp 1 10.0.0.2 5000 typ host","sdp_mline_index":0,"sdp_mid":"0"})",
       R"({"candidate":"candidate:1 1 udp 1 10.0.0.2 5000 typ host","sdp_mline_index":0,"sdp_mid":"0"})"},
      {"candidate without mid, negative index", reencode<ICECandidateRequest>,
       R"({"candidate":"c","sdp_mline_index":-1})", R"({"candidate":"c","sdp_mline_index":-1})"},
      {"candidate at int32 maximum", reencode<ICECandidateRequest>,
       R"({"candidate":"c","sdp_mline_index":2147483647,"sdp_mid":null})",
       R"({"candidate":"c","sdp_mline_index":2147483647})"},
      {"client info with null preset", reencode<ClientInfo>,
       R"({"screen_width":800,"screen_height":600,"scale_factor":2,"preferred_preset":null})",
       R"({"screen_width":800,"screen_height":600,"scale_factor":2.0})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reencode(c.input), c.expected) << c.name;
  }
}

// Integer fields take only whole numbers within int32: 2147483648 and -2147483649 are one past
// each end. A required key set to null fails like a missing one, and a client_info nested in an
// offer must be complete.
TEST(SignalingRecords, MalformedBodiesFail) {
  struct Case {
    const char* name;
    std::string (*reencode)(const std::string&);
    std::string json;
  };
  const Case cases[] = {
      {"offer without type", reencode<WebRTCOfferRequest>, R"({"sdp":"s"})"},
      {"offer with bad client info", reencode<WebRTCOfferRequest>,
       R"({"sdp":"s","type":"offer","client_info":{"screen_width":1}})"},
      {"index above int32", reencode<ICECandidateRequest>, R"({"candidate":"c","sdp_mline_index":2147483648})"},
      {"index below int32", reencode<ICECandidateRequest>, R"({"candidate":"c","sdp_mline_index":-2147483649})"},
      {"fractional index", reencode<ICECandidateRequest>, R"({"candidate":"c","sdp_mline_index":1.5})"},
      {"index missing", reencode<ICECandidateRequest>, R"({"candidate":"c"})"},
      {"mid not text", reencode<ICECandidateRequest>, R"({"candidate":"c","sdp_mline_index":0,"sdp_mid":0})"},
      {"unknown preset", reencode<ClientInfo>,
       R"({"screen_width":1,"screen_height":1,"scale_factor":1,"preferred_preset":"ultra"})"},
      {"fractional width", reencode<ClientInfo>, R"({"screen_width":1.5,"screen_height":1,"scale_factor":1})"},
      {"scale as text", reencode<ClientInfo>, R"({"screen_width":1,"screen_height":1,"scale_factor":"3"})"},
      {"renegotiation null", reencode<SessionRenegotiateRequest>, R"({"offer_sdp":null})"},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(c.reencode(c.json), DecodingError) << c.name;
  }
}

// The smaller of width and height, whichever order they come in; equal sides give that side, and
// the preset plays no part.
TEST(ClientInfo, ShortEdgeIsTheSmallerSide) {
  EXPECT_EQ((ClientInfo{800, 800, 2, std::nullopt}.shortEdge()), 800);
  EXPECT_EQ((ClientInfo{2532, 1170, 3, std::nullopt}.shortEdge()), 1170);
  EXPECT_EQ((ClientInfo{1170, 2532, 3, QualityPreset::quality}.shortEdge()), 1170);
}

// allCases lists the presets in the order lite, standard, quality. fromRawValue matches only the
// exact lower-case text, so 'Standard' and the empty text give an empty optional.
TEST(QualityPreset, OrderTextsAndDefault) {
  auto cases = allCases<QualityPreset>();
  EXPECT_EQ(cases, (std::array{QualityPreset::lite, QualityPreset::standard, QualityPreset::quality}));
  EXPECT_EQ(rawValue(defaultQualityPreset), "standard");
  EXPECT_EQ(fromRawValue<QualityPreset>("quality"), QualityPreset::quality);
  EXPECT_FALSE(fromRawValue<QualityPreset>("Standard"));
  EXPECT_FALSE(fromRawValue<QualityPreset>(""));
}

// The type key picks the payload: client_info wants a ClientInfo object, quality_preset a preset
// text. Input key order does not matter and unknown keys are ignored; encoding writes type before
// payload. The accessor for the form not decoded gives nullptr or an empty optional.
TEST(ClientMessage, DecodesBothTaggedForms) {
  auto info = decodeJson<ClientMessage>(
      R"({"type":"client_info","payload":{"screen_width":1170,"screen_height":2532,"scale_factor":3}})");
  ASSERT_NE(info.clientInfo(), nullptr);
  EXPECT_FALSE(info.clientInfo()->preferredPreset);
  EXPECT_EQ(info.clientInfo()->shortEdge(), 1170);
  EXPECT_FALSE(info.qualityPreset());
  EXPECT_EQ(encodeJson(info),
            R"({"type":"client_info","payload":{"screen_width":1170,"screen_height":2532,"scale_factor":3.0}})");

  auto preset = decodeJson<ClientMessage>(R"({"payload":"quality","type":"quality_preset","x":1})");
  EXPECT_EQ(preset.qualityPreset(), QualityPreset::quality);
  EXPECT_EQ(preset.clientInfo(), nullptr);
  EXPECT_EQ(encodeJson(ClientMessage(QualityPreset::lite)), R"({"type":"quality_preset","payload":"lite"})");
}

TEST(ClientMessage, FailuresNameTheirCause) {
  using Kind = DecodingError::Kind;
  struct Case {
    const char* json;
    Kind kind;
    CodingPath path;
    std::string key;
    std::string description;  // checked when not empty
  };
  // A missing key is reported with the path of the object that lacks it and the key's name, a bad
  // value with the path to it and an empty key. For example, a client_info payload holding only
  // screen_width fails as keyNotFound at path payload with key screen_height. The last row, a
  // command request body, fails because it has no type key.
  const Case cases[] = {
      {R"({"type":"quality_preset","payload":"ultra"})", Kind::dataCorrupted, {"payload"}, "", ""},
      {R"({"type":"client_info"})", Kind::keyNotFound, {}, "payload", ""},
      {R"({"payload":"lite"})", Kind::keyNotFound, {}, "type", ""},
      {R"({"type":null,"payload":"lite"})", Kind::valueNotFound, {"type"}, "", ""},
      {R"({"type":"QUALITY_PRESET","payload":"lite"})", Kind::dataCorrupted, {"type"}, "",
       "Unknown client message type: QUALITY_PRESET"},
      {R"({"type":"ping"})", Kind::dataCorrupted, {"type"}, "", "Unknown client message type: ping"},
      {R"({"type":"client_info","payload":{"screen_width":1}})", Kind::keyNotFound, {"payload"},
       "screen_height", ""},
      {R"({"kind":"pointer_move","args":{"x":"1","y":"2"}})", Kind::keyNotFound, {}, "type", ""},
  };
  for (const auto& c : cases) {
    auto error = decodeFailure<ClientMessage>(c.json);
    ASSERT_TRUE(error) << c.json;
    EXPECT_EQ(error->kind(), c.kind) << c.json << ": " << error->reason();
    EXPECT_EQ(error->codingPath(), c.path) << c.json;
    EXPECT_EQ(error->key(), c.key) << c.json;
    if (!c.description.empty()) {
      EXPECT_EQ(error->description(), c.description);
    }
  }
}

// Equality compares the single text exactly, so case matters and two empty texts are equal.
TEST(SessionRenegotiate, EqualityFollowsTheText) {
  EXPECT_EQ(SessionRenegotiateRequest{"a"}, SessionRenegotiateRequest{"a"});
  EXPECT_NE(SessionRenegotiateRequest{"a"}, SessionRenegotiateRequest{"A"});
  EXPECT_EQ(SessionRenegotiateResponse{""}, SessionRenegotiateResponse{""});
  EXPECT_NE(SessionRenegotiateResponse{"a"}, SessionRenegotiateResponse{"b"});
}

}  // namespace
}  // namespace qmz
