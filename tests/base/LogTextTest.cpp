#include "base/LogText.hpp"

#include <gtest/gtest.h>

#include "base/Utf8.hpp"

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
      // Bytes that are not part of a well-formed character are escaped one
      // by one, so the line stays UTF-8; what follows them is read afresh.
      {"bad \xC3 byte", "bad \\xc3 byte"},
      {"\xC3\xC3\xA9", "\\xc3\xC3\xA9"},
      {"stray \x80\xBF", "stray \\x80\\xbf"},
      {"overlong \xC0\xAF", "overlong \\xc0\\xaf"},
      {"surrogate \xED\xA0\x80", "surrogate \\xed\\xa0\\x80"},
      {"beyond \xF4\x90\x80\x80", "beyond \\xf4\\x90\\x80\\x80"},
      {"cut short \xE6\x97", "cut short \\xe6\\x97"},
      {"\xFF\xFE", "\\xff\\xfe"},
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

}

// A whole line, its cut mark included, stays within the line bound (the
// line feed aside), whatever the size of what was cut.
TEST(LogText, ALongLineIsCutSoThatItsMarkStaysWithinTheBound) {
  const std::string ellipsis = "\xE2\x80\xA6";
  auto written = [](const std::string& line) {
    ::testing::internal::CaptureStderr();
    writeLogLine(line);
    std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(out.ends_with("\n"));
    out.pop_back();
    return out;
  };
  const std::string full = "[Stream] " + std::string(kMaxLogLineBytes - 9, 'x');
  EXPECT_EQ(written(full), full) << "exactly the bound: kept whole";

  std::string accents;
  for (int i = 0; i < 3000; ++i) accents += "\xC3\xA9";
  struct Case {
    std::string line;
    std::string keptEnd;  // how the kept part ends: never inside an escape or a character
    std::size_t size;     // the size the mark names
  };
  const Case cases[] = {
      {full + "y", "x", 4097},
      {"[Stream] bad message: " + std::string(1 << 20, 'x'), "x", 1048598},
      {std::string(20'000'000, 'x'), "x", 20000000},
      {std::string(2000, '\x01'), "\\x01", 2000},
      {"a" + accents, "\xC3\xA9", 6001},
      {"ab" + accents, "\xC3\xA9", 6002},
  };
  for (const auto& c : cases) {
    const std::string out = written(c.line);
    const std::string mark = ellipsis + " (" + std::to_string(c.size) + " bytes)";
    EXPECT_LE(out.size(), kMaxLogLineBytes);
    EXPECT_GE(out.size(), kMaxLogLineBytes - 3) << "cut no more than needed";
    ASSERT_TRUE(out.ends_with(mark)) << out.substr(out.size() - std::min<std::size_t>(out.size(), 40));
    EXPECT_TRUE(out.substr(0, out.size() - mark.size()).ends_with(c.keptEnd));
    EXPECT_TRUE(isValidUtf8(out));
  }
}

}  // namespace
}  // namespace qmz
