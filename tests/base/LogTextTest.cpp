#include "base/LogText.hpp"

#include <gtest/gtest.h>

namespace qmz {
namespace {

TEST(LogText, ControlCharactersAreEscapedAndTheRestKept) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain text / ok", "plain text / ok"},
      {"a\n[TLS] forged", "a\\n[TLS] forged"},
      {"cr\r\ttab", "cr\\r\\ttab"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x1b[2J\x7f", "\\x1b[2J\\x7f"},
      {"caf\xC3\xA9 \xE6\x97\xA5", "caf\xC3\xA9 \xE6\x97\xA5"},  // UTF-8 stays readable
  };
  for (const auto& c : cases) EXPECT_EQ(escapeForLog(c.in), c.out);
}

TEST(LogText, AListIsJoinedWithCommasAndEachItemEscaped) {
  EXPECT_EQ(listForLog({}), "");
  EXPECT_EQ(listForLog({"a.local", "10.0.0.2"}), "a.local, 10.0.0.2");
  EXPECT_EQ(listForLog({"a\n[TLS] forged", "b\r"}), "a\\n[TLS] forged, b\\r");
}

TEST(LogText, ALogLineIsOneEscapedLineAndEscapingTwiceChangesNothing) {
  ::testing::internal::CaptureStderr();
  writeLogLine("[Windows] retry 1/5 for a\n[TLS] forged");
  writeLogLine("[Windows] " + escapeForLog("x\ty"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[Windows] retry 1/5 for a\\n[TLS] forged\n[Windows] x\\ty\n");
}

}  // namespace
}  // namespace qmz
