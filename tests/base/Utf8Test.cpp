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

}  // namespace
}  // namespace qmz
