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

// A peer's value of any size costs a bounded line: a decode error quoting a
// 1 MiB message must not write 1 MiB to standard error.
TEST(LogText, LongValuesAreCutAtACharacterBoundaryWithTheirSize) {
  const std::string ellipsis = "\xE2\x80\xA6";
  const std::string full(kMaxLogValueBytes, 'a');
  EXPECT_EQ(escapeForLog(full), full);  // exactly the limit: kept whole

  struct Case {
    std::string in;
    std::string kept;  // the escaped text before "… (N bytes)"
  };
  const Case cases[] = {
      {full + "b", full},
      {std::string(1 << 20, '"'), std::string(kMaxLogValueBytes, '"')},
      // "é" would straddle the limit: it goes whole rather than in halves.
      {std::string(kMaxLogValueBytes - 1, 'a') + "\xC3\xA9", std::string(kMaxLogValueBytes - 1, 'a')},
      // Escapes count as what they become: 128 × "\x01" fill 512 bytes.
      {std::string(200, '\x01'), [] {
         std::string s;
         for (int i = 0; i < 128; ++i) s += "\\x01";
         return s;
       }()},
  };
  for (const auto& c : cases) {
    std::string out = escapeForLog(c.in);
    EXPECT_EQ(out, c.kept + ellipsis + " (" + std::to_string(c.in.size()) + " bytes)");
    EXPECT_LE(out.size(), kMaxLogValueBytes + 32);
  }

  ::testing::internal::CaptureStderr();
  writeLogLine("[Stream] bad message: " + std::string(1 << 20, 'x'));
  std::string line = ::testing::internal::GetCapturedStderr();
  EXPECT_LE(line.size(), kMaxLogLineBytes + 32);
  EXPECT_NE(line.find(ellipsis + " (1048598 bytes)\n"), std::string::npos) << line.substr(line.size() - 40);
}

}  // namespace
}  // namespace qmz
