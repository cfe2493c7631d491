#include "base/Utf8.hpp"

#include <gtest/gtest.h>

namespace qmz {
namespace {

TEST(Utf8, WellFormedOnly) {
  EXPECT_TRUE(isValidUtf8("plain ascii"));
  EXPECT_TRUE(isValidUtf8("日本語 ✓ 😀"));
  EXPECT_FALSE(isValidUtf8("\xC3"));           // cut short
  EXPECT_FALSE(isValidUtf8("\xC0\xAF"));       // overlong
  EXPECT_FALSE(isValidUtf8("\xED\xA0\x80"));   // surrogate
  EXPECT_FALSE(isValidUtf8("\xF4\x90\x80\x80"));  // beyond U+10FFFF
  EXPECT_FALSE(isValidUtf8("\x80"));          // lone continuation byte
  EXPECT_FALSE(isValidUtf8("\xE2\x9C"));      // three-byte form cut short
  EXPECT_TRUE(isValidUtf8(std::string_view("a\0b", 3)));
}

TEST(Utf8, TrimsUnicodeWhiteSpaceAndLineBreaksAtBothEnds) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {" \t\r\n a b \v\f", "a b"},                         // inner blanks stay
      {"\xE3\x80\x80" "Desk\xC2\xA0\xE2\x80\xA9\xC2\x85", "Desk"},  // U+3000, U+00A0, U+2029, U+0085
      {"\xE2\x80\x8Ax\xE2\x80\xAF\xE2\x81\x9F\xE1\x9A\x80", "x"},   // U+200A, U+202F, U+205F, U+1680
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // U+200B is no white space
      {" \xFF x \xC2 ", "\xFF x \xC2"},                     // invalid bytes stop the trimming
      {" \n\xE3\x80\x80", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trimWhitespace(c.text), c.trimmed) << c.text;
}

}  // namespace
}  // namespace qmz
