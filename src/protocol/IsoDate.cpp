/*
 * Formats and parses the wire's fixed UTC date text with std::chrono calendar types. Formatting
 * floors to whole seconds and splits the day from the time of day. Parsing checks the fixed layout
 * character by character, then the calendar, and then whether the instant fits Date's range.
 */
#include "protocol/IsoDate.hpp"

#include <chrono>
#include <cstdio>

namespace qmz {

using namespace std::chrono;

std::string formatIso8601(Date date) {
  // floor is used instead of a truncating cast, so an instant half a second before the epoch
  // prints 1969-12-31T23:59:59Z rather than 1970-01-01T00:00:00Z.
  auto seconds = floor<std::chrono::seconds>(date);
  auto days = floor<std::chrono::days>(seconds);
  year_month_day ymd{days};
  // With both values floored, seconds minus days lies in [0, 86400), so hh_mm_ss never sees a
  // negative time of day.
  hh_mm_ss<std::chrono::seconds> time{seconds - days};
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return buffer;
}

namespace {

// The caller has already checked the length, so every index stays in range; signs and blanks are
// refused, and out is set only on success.
bool readDigits(std::string_view text, std::size_t at, std::size_t count, int& out) {
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  out = value;
  return true;
}

}  // namespace

std::optional<Date> parseIso8601(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SSZ
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
      text[13] != ':' || text[16] != ':' || text[19] != 'Z') {
    return std::nullopt;
  }
  int y, mo, d, h, mi, s;
  if (!readDigits(text, 0, 4, y) || !readDigits(text, 5, 2, mo) || !readDigits(text, 8, 2, d) ||
      !readDigits(text, 11, 2, h) || !readDigits(text, 14, 2, mi) || !readDigits(text, 17, 2, s)) {
    return std::nullopt;
  }
  // ok() refuses impossible dates such as 2023-02-29 or month 13, and the time fields are checked
  // by hand, so 23:59:60 fails.
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  // Four-digit years reach far beyond what the clock's nanosecond count
  // holds (about 1677 to 2262); such a date would wrap to another one.
  const auto wholeSeconds = std::chrono::seconds{sys_days{ymd}.time_since_epoch()} + hours{h} +
                            minutes{mi} + std::chrono::seconds{s};
  // The limits are rounded inward to whole seconds, so the cast to Date's duration below cannot
  // overflow.
  if (wholeSeconds < ceil<std::chrono::seconds>(Date::min().time_since_epoch()) ||
      wholeSeconds > floor<std::chrono::seconds>(Date::max().time_since_epoch())) {
    return std::nullopt;
  }
  return Date{duration_cast<Date::duration>(wholeSeconds)};
}

}  // namespace qmz
