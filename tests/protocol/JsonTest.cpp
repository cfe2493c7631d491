/*
 * Tests the JSON layer: record types that read and write through JsonObjectReader and
 * JsonObjectWriter, the exact DecodingError reasons with dotted paths, and integer range checks.
 * It also checks the nesting cap and that parseJson accepts and refuses the same texts as the
 * library's own reader. On the writing side, non-finite numbers and invalid UTF-8 throw
 * JsonEncodingError instead of producing text.
 */
#include "protocol/Json.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace qmz {
namespace {

// A minimal record with one required Int32, used to test range and path reporting inside arrays.
struct Inner {
  std::int32_t count;
  static Inner fromJson(const JsonObjectReader& r) { return {r.required<std::int32_t>("count")}; }
  void toJson(JsonObjectWriter& w) const { w.put("count", count); }
};

// note and at are optional, so they are left out when absent and read as absent when null or
// missing.
struct Outer {
  std::string name;
  std::optional<std::string> note;
  std::vector<Inner> items;
  std::optional<Date> at;
  static Outer fromJson(const JsonObjectReader& r) {
    return {r.required<std::string>("name"), r.optional<std::string>("note"),
            r.required<std::vector<Inner>>("items"), r.optional<Date>("at")};
  }
  void toJson(JsonObjectWriter& w) const {
    w.put("name", name);
    w.put("note", note);
    w.put("items", items);
    w.put("at", at);
  }
};

// Returns the decoder's reason text, or "decoded" if the body was accepted, so each case compares
// one string.
std::string reasonOf(std::string_view body) {
  try {
    decodeJson<Outer>(body);
  } catch (const DecodingError& e) {
    return e.reason();
  }
  return "decoded";
}

TEST(Json, DecodingReasonsNameTheKindPathAndKey) {
  struct Case {
    const char* body;
    const char* reason;
  };
  // Array elements appear in paths as "Index N" joined with dots, e.g. 'items.Index 0.count'.
  // Int32 refuses both 2147483648 and 1.5 as not fitting. A date with fractional seconds is
  // refused. The top level must be an object.
  const Case cases[] = {
      {R"({"items":[]})",
       "No such key 'name' at path ''. No value associated with key \"name\"."},
      {R"({"name":5,"items":[]})",
       "Value was not of type 'String' at path 'name'. Expected to decode String but found a number "
       "instead."},
      {R"({"name":null,"items":[]})",
       "No value found (expected type 'String') at path 'name'. Expected String value but found null "
       "instead."},
      {R"({"name":"a","items":[{"count":1},{}]})",
       "No such key 'count' at path 'items.Index 1'. No value associated with key \"count\"."},
      {R"({"name":"a","items":[{"count":2147483648}]})",
       "Data corrupted at path 'items.Index 0.count'. Parsed JSON number <2147483648> does not fit "
       "in Int32."},
      {R"({"name":"a","items":[{"count":1.5}]})",
       "Data corrupted at path 'items.Index 0.count'. Parsed JSON number <1.5> does not fit in "
       "Int32."},
      {R"({"name":"a","items":[],"at":"2025-03-01T09:05:07.5Z"})",
       "Data corrupted at path 'at'. Expected date string to be ISO8601-formatted."},
      {R"([1])",
       "Value was not of type 'Dictionary<String, Any>' at path ''. Expected to decode "
       "Dictionary<String, Any> but found an array instead."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reasonOf(c.body), c.reason) << c.body;
  }
}

TEST(Json, InvalidJsonIsDataCorruptedWithUnderlyingError) {
  // A number too large for a double is refused by the parser like any other
  // malformed text, not with an error of another kind.
  for (const char* text : {"{not json", R"({"name":"a","items":[{"count":1e400}]})", "-1e999"}) {
    try {
      decodeJson<Outer>(text);
      ADD_FAILURE() << text;
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.kind(), DecodingError::Kind::dataCorrupted);
      EXPECT_TRUE(e.reason().starts_with(
          "Data corrupted at path ''. The given data was not valid JSON. Underlying error: "))
          << e.reason();
      EXPECT_TRUE(e.reason().ends_with(".")) << e.reason();
    } catch (const std::exception& e) {
      ADD_FAILURE() << text << ": " << e.what();
    }
  }
}

TEST(Json, OptionalsAreOmittedAndNullReadsAbsent) {
  // The unknown key x is ignored, a null note reads as absent, and 800.0 is accepted as Int32 800.
  Outer value = decodeJson<Outer>(R"({"name":"a","note":null,"items":[{"count":800.0}],"x":1})");
  EXPECT_FALSE(value.note.has_value());
  EXPECT_EQ(value.items.at(0).count, 800);
  // The absent note and at are omitted when writing, not written as null.
  EXPECT_EQ(encodeJson(value), R"({"name":"a","items":[{"count":800}]})");
}

TEST(Json, IntegerRanges) {
  auto decode64 = [](const char* text) { return decodeJson<std::int64_t>(text); };
  EXPECT_EQ(decode64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(decode64("9223372036854775807"), INT64_MAX);
  EXPECT_THROW(decode64("9223372036854775808"), DecodingError);
  // Exponent forms are accepted only when they land in range as whole numbers: 1e3 gives 1000, but
  // 9.3e18 exceeds Int64 and is refused.
  EXPECT_THROW(decode64("9.3e18"), DecodingError);
  EXPECT_EQ(decode64("1e3"), 1000);
  EXPECT_EQ(decodeJson<std::uint32_t>("4294967295"), 4294967295u);
  EXPECT_THROW(decodeJson<std::uint32_t>("4294967296"), DecodingError);
  EXPECT_THROW(decodeJson<std::uint32_t>("-1"), DecodingError);
  EXPECT_THROW(decodeJson<std::int32_t>("-2147483649"), DecodingError);
  EXPECT_EQ(decodeJson<std::int32_t>("-2147483648"), INT32_MIN);
  EXPECT_THROW(decodeJson<std::int64_t>("\"5\""), DecodingError);
  // Booleans and numbers do not convert into each other, but a whole number decodes as a double.
  EXPECT_THROW(decodeJson<bool>("1"), DecodingError);
  EXPECT_DOUBLE_EQ(decodeJson<double>("5"), 5.0);
}

TEST(Json, AnIntegerJustBelowTheInt64RangeIsRefusedNotClamped) {
  // Each of these reads as a double close to the smallest Int64, yet must be refused as an integer
  // rather than rounded into range.
  for (const char* text : {"-9223372036854775809", "-9223372036854776000", "-9223372036854775808000"}) {
    EXPECT_THROW(decodeJson<std::int64_t>(text), DecodingError) << text;
    EXPECT_NEAR(decodeJson<double>(text), std::strtod(text, nullptr), 4096.0) << text;
  }
  // The same number written as a whole-valued float is the smallest Int64.
  EXPECT_EQ(decodeJson<std::int64_t>("-9223372036854775808.0"), INT64_MIN);
  EXPECT_EQ(decodeJson<std::int64_t>("-9.223372036854775808e18"), INT64_MIN);
}

std::string nested(std::size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(Json, NestingIsCappedAt64Levels) {
  EXPECT_NO_THROW(parseJson(nested(64)));
  // Sixty-two arrays plus the outer and inner objects make 64 levels, which passes; one more array
  // makes 65 and fails.
  EXPECT_NO_THROW(parseJson("{\"a\":" + nested(62, "{}") + "}"));
  EXPECT_THROW(parseJson("{\"a\":" + nested(63, "{}") + "}"), DecodingError);
  // Far past the cap (and past what a recursive copy survives) the text is
  // refused as corrupt, before anything deep is built.
  for (std::size_t depth : {std::size_t{65}, std::size_t{400'000}}) {
    try {
      decodeJson<Outer>(nested(depth));
      ADD_FAILURE() << depth;
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.kind(), DecodingError::Kind::dataCorrupted);
      EXPECT_EQ(e.reason(),
                "Data corrupted at path ''. The given data was not valid JSON. Underlying error: Arrays "
                "and dictionaries nest deeper than 64 levels.");
    }
  }
  std::string deepObjects;
  for (int i = 0; i < 200'000; ++i) deepObjects += "{\"a\":";
  // An unclosed chain of 200000 objects is refused too, whether by the depth cap or by the missing
  // ends.
  EXPECT_THROW(parseJson(deepObjects), DecodingError);
}

TEST(Json, ParsedDocumentsReadLikeWrittenOnes) {
  // Repeated keys keep the last value; numbers keep their kind.
  JsonValue document = parseJson(R"({"b":[1,-2,2.5,"x",null,true],"a":{"c":{}},"b":[7]})");
  // The repeated key b keeps only [7], and a is written before b.
  EXPECT_EQ(document.dump(), R"({"a":{"c":{}},"b":[7]})");
  document = parseJson(R"({"z":[1,-2,2.5,"x",null,true,18446744073709551615],"a":{"c":{}}})");
  EXPECT_EQ(orderedJson(document).dump(),
            R"({"a":{"c":{}},"z":[1,-2,2.5,"x",null,true,18446744073709551615]})");
  // Decoding to the raw Json type keeps the document as parsed.
  EXPECT_EQ(decodeJson<Json>(R"({"k":1})").dump(), R"({"k":1})");
}

TEST(Json, TheReaderAcceptsAndRefusesWhatTheGrammarDoes) {
  using namespace std::string_literals;
  // Valid texts read exactly as the library's own document reader reads them.
  const std::vector<std::string> valid = {
      "0", "-0", "-0.0", "1e5", "1E+5", "1e-5", "-1.5e-3", "1e-400", "123456789012345678901234567890",
      "18446744073709551615", "-9223372036854775808", " \t\r\n[ 1 , 2 ]\r\n ", "\xEF\xBB\xBF{}",
      R"("\"\\\/\b\f\n\r\t\u0041\u00e9\u20AC")", R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\"", R"("\u0000")",
      R"({"a":1,"a":{"b":[]},"c":null})", R"({"":[{},[],"",true,false]})", "\"\xE2\x80\xA8\"",
      "[" + std::string(63, '[') + std::string(63, ']') + "]",
  };
  // Each valid text must give the same value from parseJson as from the library parser, so both
  // readers agree.
  for (const auto& text : valid) {
    JsonValue expected = JsonValue::parse(text);
    try {
      EXPECT_EQ(parseJson(text), expected) << text;
    } catch (const std::exception& e) {
      ADD_FAILURE() << text << ": " << e.what();
    }
  }
  // Invalid texts are refused as corrupt data.
  const std::vector<std::string> invalid = {
      "", " ", "-", "+1", "01", "-01", "00", "1.", ".5", "1e", "1e+", "0x10", "1e400", "-1e400", "NaN",
      "Infinity", "-Infinity", "tru", "nul", "True", "'a'", "{a:1}", R"({"a"})", R"({"a":})", R"({"a":1,})",
      "[1,]", "[,1]", "[1 2]", "1 2", "{} x", "[]]", "{}}", "\"abc", R"("\x")", R"("\u12")", R"("\U0041")",
      R"("\ud800")", R"("\udc00")", R"("\ud800\u0041")", R"("\ud800\ud800")", R"("\udc00\ud800")",
      "\"\x01\"", "\"a\nb\"", "\"\t\"", "\"\xC0\xAF\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "\"\xE2\x82\"",
      "\"\xFF\"", "\xEF\xBB\xBF", "\xEF\xBB{}", "\f1", "\v1", "1\f", "\xC2\xA0" "1", "/*x*/1", "1//x",
      "\"a\0b\""s, "\0"s, "[\0]"s, "{\"a\":1\0}"s, "{}\0"s, "{}\0garbage"s, "[1] \0 [2]"s,
  };
  // The s suffix makes the texts with embedded NUL bytes into std::string, so the bytes after the
  // NUL stay part of the input. Each refusal must be a dataCorrupted DecodingError, never another
  // exception.
  for (const auto& text : invalid) {
    try {
      parseJson(text);
      ADD_FAILURE() << "accepted: " << testing::PrintToString(text);
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.kind(), DecodingError::Kind::dataCorrupted) << text;
      EXPECT_TRUE(e.reason().starts_with("Data corrupted at path ''. The given data was not valid JSON. "))
          << e.reason();
    } catch (const std::exception& e) {
      ADD_FAILURE() << testing::PrintToString(text) << ": " << e.what();
    }
  }
}

TEST(Json, NonFiniteNumbersAreNotWrittenAsNull) {
  for (double value : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                       std::numeric_limits<double>::quiet_NaN()}) {
    // Infinity and NaN throw on encode instead of becoming null, and a whole double is written
    // with ".0".
    EXPECT_THROW(encodeJson(value), JsonEncodingError);
  }
  EXPECT_EQ(encodeJson(2.0), "2.0");
}

TEST(Json, InvalidUtf8IsRefusedBothWays) {
  // Invalid UTF-8 fails in both directions: decoding it is a DecodingError and encoding it is a
  // JsonEncodingError.
  EXPECT_THROW(decodeJson<std::string>("\"\xff\""), DecodingError);
  EXPECT_THROW(encodeJson(std::string("\xff")), JsonEncodingError);
}

}  // namespace
}  // namespace qmz
