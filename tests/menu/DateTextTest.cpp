/*
 * Tests the date helpers. isoTimestamp writes UTC with whole seconds, menuDateText writes the
 * medium date and time styles of a given locale and zone, and timeLocaleName picks the locale from
 * environment variables through a lookup that is passed in.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "menu/DateText.h"
#include "tests/support/ScopedEnvironment.h"

namespace glowmark {
namespace {

using namespace std::chrono;

// Builds the instant from UTC calendar fields through sys_days, so the cases do not depend on the
// machine's time zone.
Date utc(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  return sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) + seconds(ss);
}

TEST(DateText, IsoTimestampsAreUtcWithWholeSeconds) {
  const struct {
    Date date;
    const char* expected;
  } cases[] = {
      {utc(2025, 1, 31, 14, 5, 9), "2025-01-31T14:05:09Z"},
      {utc(2025, 1, 31, 14, 5, 9) + milliseconds(999), "2025-01-31T14:05:09Z"},
      {utc(1970, 1, 1, 0, 0, 0), "1970-01-01T00:00:00Z"},
      // Before 1970 a fraction still rounds towards the earlier second.
      {utc(1969, 12, 31, 23, 59, 59) + milliseconds(500), "1969-12-31T23:59:59Z"},
      {utc(2024, 2, 29, 23, 59, 59), "2024-02-29T23:59:59Z"},
  };
  // The 999 ms case shows the fraction is dropped rather than rounded to the nearest second.
  for (const auto& c : cases) EXPECT_EQ(isoTimestamp(c.date), c.expected);
}

TEST(DateText, MenuDatesUseTheMediumStylesOfTheLocaleAndZone) {
  const Date date = utc(2025, 1, 31, 14, 5, 9);
  // ICU separates the time from "PM" with a narrow no-break space.
  EXPECT_EQ(menuDateText(date, "en_US", "UTC"), "Jan 31, 2025, 2:05:09\u202FPM");
  EXPECT_EQ(menuDateText(date, "en_US", "America/New_York"), "Jan 31, 2025, 9:05:09\u202FAM");
  // Berlin is one hour ahead of UTC in winter, and the German style puts the day first and uses a
  // 24-hour clock.
  EXPECT_EQ(menuDateText(date, "de_DE", "Europe/Berlin"), "31.01.2025, 15:05:09");
}

TEST(DateText, TheDateLocaleIsTheTimeCategorysAsTheCLibraryResolvesIt) {
  using Environment = std::map<std::string, std::string>;
  const struct {
    Environment environment;
    const char* locale;
  } cases[] = {
      {{{"LANG", "en_US.UTF-8"}, {"LC_TIME", "de_DE.UTF-8"}}, "de_DE"},
      {{{"LC_ALL", "fr_FR.UTF-8"}, {"LANG", "en_US.UTF-8"}, {"LC_TIME", "de_DE.UTF-8"}}, "fr_FR"},
      {{{"LANG", "en_GB.UTF-8"}, {"LC_MESSAGES", "de_DE.UTF-8"}}, "en_GB"},
      {{{"LC_ALL", ""}, {"LC_TIME", "de_AT.UTF-8@euro"}}, "de_AT"},
      {{{"LANG", "C.UTF-8"}}, "en_US_POSIX"},
      {{}, "en_US_POSIX"},
  };
  for (const auto& c : cases) {
    // The lookup returns nullptr for an unset variable. The cases show that a set LC_ALL beats
    // LC_TIME while an empty one counts as unset, that LC_MESSAGES is ignored, and that codeset
    // and modifier are dropped, so "de_AT.UTF-8@euro" gives "de_AT". The C locale, or nothing at
    // all, gives "en_US_POSIX".
    const std::string name = timeLocaleName([&](const char* variable) -> const char* {
      const auto found = c.environment.find(variable);
      return found == c.environment.end() ? nullptr : found->second.c_str();
    });
    EXPECT_EQ(name, c.locale);
  }
  // The user's LC_TIME shapes the text when no locale is given.
  testing::ScopedEnvironment environment(
      {{"LC_ALL", ""}, {"LANG", "en_US.UTF-8"}, {"LC_TIME", "de_DE.UTF-8"}});
  // An empty locale name makes menuDateText read the process environment, which ScopedEnvironment
  // sets for this scope.
  EXPECT_EQ(menuDateText(utc(2025, 1, 31, 14, 5, 9), "", "Europe/Berlin"), "31.01.2025, 15:05:09");
}

}  // namespace
}  // namespace glowmark
