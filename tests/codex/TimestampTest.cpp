/*
 * Tests parseTimestamp, which maps optional text to an optional Date. It accepts the two Internet
 * date-time forms, with or without a fraction and with Z or a numeric offset. The letters T and Z
 * may be lowercase, and fraction digits beyond nanoseconds are dropped. A second of 60 reads as
 * the next minute's first instant. Any other layout is rejected, as are out-of-range fields and
 * dates the clock cannot hold.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "codex/Lifecycle.h"

namespace glowmark {
namespace {

using namespace std::chrono;

// Builds a UTC instant from a civil day, a time of day and a fraction.
Date utc(year_month_day date, hours h, minutes m, seconds s, nanoseconds fraction = nanoseconds{0}) {
  return sys_days{date} + h + m + s + fraction;
}

TEST(ParseTimestamp, AcceptsBothInternetDateTimeForms) {
  struct Case {
    std::string text;
    Date date;
  };
  const auto day = year{2026} / 12 / 16;
  // A numeric offset is subtracted to reach UTC: +02:00 turns 22:44 into 20:44, and -05:30 carries
  // 22:44:46.250 across midnight to 04:14:46.250.
  const std::vector<Case> cases = {
      {"2026-12-16T22:44:46.123Z", utc(day, 22h, 44min, 46s, 123ms)},
      {"2026-12-16T22:44:46Z", utc(day, 22h, 44min, 46s)},
      {"2026-12-16t22:44:46z", utc(day, 22h, 44min, 46s)},
      {"2026-12-16T22:44:46.5Z", utc(day, 22h, 44min, 46s, 500ms)},
      {"2026-12-16T22:44:46.000001Z", utc(day, 22h, 44min, 46s, 1us)},
      {"2026-12-16T22:44:46.123456789Z", utc(day, 22h, 44min, 46s, 123456789ns)},
      {"2026-12-16T22:44:46.1234567899Z", utc(day, 22h, 44min, 46s, 123456789ns)},
      {"2026-12-16T22:44:46+02:00", utc(day, 20h, 44min, 46s)},
      {"2026-12-16T22:44:46.250-05:30", utc(year{2026} / 12 / 17, 4h, 14min, 46s, 250ms)},
      {"2026-12-16T22:44:46-00:00", utc(day, 22h, 44min, 46s)},
      {"2026-01-01T00:30:00+01:00", utc(year{2025} / 12 / 31, 23h, 30min, 0s)},
      {"2024-02-29T00:00:00Z", utc(year{2024} / 2 / 29, 0h, 0min, 0s)},
      {"2000-02-29T00:00:00Z", utc(year{2000} / 2 / 29, 0h, 0min, 0s)},
      {"1970-01-01T00:00:00Z", Date{}},
      {"1969-12-31T23:59:59.9Z", Date{} - 100ms},
      // A leap second reads as the next minute's first instant.
      {"2016-12-31T23:59:60Z", utc(year{2017} / 1 / 1, 0h, 0min, 0s)},
      {"2016-12-31T23:59:60.5Z", utc(year{2017} / 1 / 1, 0h, 0min, 0s, 500ms)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseTimestamp(c.text), std::optional<Date>(c.date)) << c.text;
  }
}

TEST(ParseTimestamp, RejectsEverythingElse) {
  const std::vector<std::string> cases = {
      "",
      "2026-12-16 22:44:46Z",   // blank instead of T
      "2026-12-16T22:44Z",      // no seconds
      "2026-12-16T22:44:46",    // no offset
      "2026-12-16T22:44:46.Z",  // empty fraction
      "2026-12-16T22:44:46,5Z",
      "2026-12-16",
      "20261216T224446Z",
      "2026-12-16T22:44:46+0200",
      "2026-12-16T22:44:46+02",
      "2026-12-16T22:44:46+24:00",
      "2026-12-16T22:44:46+02:60",
      "2026-12-16T22:44:46 Z",
      "2026-12-16T22:44:46Z ",
      " 2026-12-16T22:44:46Z",
      "2026-12-16T22:44:46ZZ",
      "2026-12-16T22:44:46.123Z\n",
      "2026-13-16T22:44:46Z",
      "2026-00-16T22:44:46Z",
      "2026-12-32T22:44:46Z",
      "2026-12-00T22:44:46Z",
      "2026-04-31T22:44:46Z",
      "2026-02-29T22:44:46Z",  // not a leap year
      "1900-02-29T00:00:00Z",  // nor is a century not divisible by 400
      "2026-12-16T24:00:00Z",
      "2026-12-16T22:60:46Z",
      "2026-12-16T22:44:61Z",
      "2026-1-16T22:44:46Z",
      "+2026-12-16T22:44:46Z",
      "2026-12-16T22:44:4６Z",  // a full-width digit
      "0001-01-01T00:00:00Z",   // before the clock's range
      "9999-12-31T23:59:59Z",   // after it
  };
  for (const auto& text : cases) {
    EXPECT_EQ(parseTimestamp(text), std::nullopt) << text;
  }
  // Absent text gives no date.
  EXPECT_EQ(parseTimestamp(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace glowmark
