/*
 * Checks Uuid parsing, printing and random generation, and the ISO 8601 date functions with their
 * JSON coding. Uuid accepts only the hyphenated form, in either case, and prints upper case; dates
 * are written and read only as whole-second UTC text ending in Z, and dates outside the clock's
 * range are refused rather than wrapped.
 */
#include <gtest/gtest.h>

#include <set>

#include "protocol/IsoDate.hpp"
#include "protocol/Json.hpp"
#include "protocol/Uuid.hpp"

namespace qmz {
namespace {

using namespace std::chrono;

TEST(Uuid, ParsesEitherCaseAndPrintsUpperCase) {
  auto id = Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->string(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  EXPECT_EQ(id->lowercased(), "e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
  EXPECT_EQ(Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"), id);
}

TEST(Uuid, RejectsAnythingButTheCanonicalForm) {
  // Each text breaks one rule: no hyphens, braces, one digit short, a non-hex digit, a misplaced
  // hyphen with an extra digit, a leading blank.
  for (const char* text : {"", "e621e1f8c36c495a93fc0c247a3e6e5f", "{e621e1f8-c36c-495a-93fc-0c247a3e6e5f}",
                           "e621e1f8-c36c-495a-93fc-0c247a3e6e5", "e621e1f8-c36c-495a-93fc-0c247a3e6e5g",
                           "e621e1f8-c36c-495a93fc-0c247a3e6e5f0", " e621e1f8-c36c-495a-93fc-0c247a3e6e5"}) {
    EXPECT_FALSE(Uuid::parse(text)) << text;
  }
}

TEST(Uuid, RandomIsVersion4AndDistinct) {
  std::set<Uuid> seen;
  for (int i = 0; i < 100; ++i) {
    Uuid id = Uuid::random();
    // Position 14 holds the version digit and position 19 the variant digit, which must be 8, 9, A
    // or B; the set then shows all 100 IDs are distinct.
    EXPECT_EQ(id.string()[14], '4');
    EXPECT_NE(std::string("89AB").find(id.string()[19]), std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(IsoDate, WritesWholeSecondsFloored) {
  Date date = sys_days{year{2025} / 3 / 1} + 9h + 5min + 7s + 999ms;
  EXPECT_EQ(formatIso8601(date), "2025-03-01T09:05:07Z");
  // Flooring goes toward the earlier second, so half a second before the epoch prints as the last
  // second of 1969, not the epoch.
  EXPECT_EQ(formatIso8601(Date{} - 500ms), "1969-12-31T23:59:59Z");
  EXPECT_EQ(encodeJson(date), "\"2025-03-01T09:05:07Z\"");
}

TEST(IsoDate, ReadsOnlyTheOneForm) {
  EXPECT_EQ(parseIso8601("2025-03-01T09:05:07Z"), Date{sys_days{year{2025} / 3 / 1} + 9h + 5min + 7s});
  EXPECT_EQ(parseIso8601("2024-02-29T23:59:59Z"), Date{sys_days{year{2024} / 2 / 29} + 23h + 59min + 59s});
  // Refused forms include fractional seconds, an offset, a space, a lower-case z, a day 2025
  // lacks, month 13, hour 24, minute 60 and an unpadded month.
  for (const char* text : {"2025-03-01T09:05:07.000Z", "2025-03-01T09:05:07+00:00", "2025-03-01 09:05:07Z",
                           "2025-03-01T09:05:07z", "2025-02-29T09:05:07Z", "2025-13-01T09:05:07Z",
                           "2025-03-01T24:00:00Z", "2025-03-01T09:60:00Z", "2025-3-01T09:05:07Z", ""}) {
    EXPECT_FALSE(parseIso8601(text)) << text;
  }
}

TEST(IsoDate, DatesBeyondTheClockRangeAreRefusedNotWrapped) {
  // The clock counts nanoseconds in 64 bits: 1677-09-21T00:12:44Z to
  // 2262-04-11T23:47:16Z in whole seconds.
  EXPECT_EQ(parseIso8601("2262-04-11T23:47:16Z"), Date{sys_days{year{2262} / 4 / 11} + 23h + 47min + 16s});
  EXPECT_EQ(parseIso8601("1677-09-21T00:12:44Z"), Date{sys_days{year{1677} / 9 / 21} + 12min + 44s});
  for (const char* text : {"2262-04-11T23:47:17Z", "9999-12-31T23:59:59Z", "1677-09-21T00:12:43Z",
                           "0000-01-01T00:00:00Z"}) {
    EXPECT_FALSE(parseIso8601(text)) << text;
    try {
      // As JSON, an out-of-range date fails with the same reason as malformed text, with an empty
      // path because the date is the top-level value.
      decodeJson<Date>(std::string("\"") + text + "\"");
      ADD_FAILURE() << text;
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.reason(), "Data corrupted at path ''. Expected date string to be ISO8601-formatted.");
    }
  }
}

}  // namespace
}  // namespace qmz
