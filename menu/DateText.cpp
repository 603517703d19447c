#include "menu/DateText.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace glowmark {

std::string timeLocaleName(const std::function<const char*(const char*)>& variable) {
  // The C library's order for the time category; ICU's own default looks at LC_MESSAGES instead.
  std::string value;
  for (const char* name : {"LC_ALL", "LC_TIME", "LANG"}) {
    const char* found = variable(name);
    if (found != nullptr && found[0] != '\0') {
      value = found;
      break;
    }
  }
  // "de_DE.UTF-8@euro": ICU wants the language and region only.
  value = value.substr(0, value.find_first_of(".@"));
  if (value.empty() || value == "C" || value == "POSIX") return "en_US_POSIX";
  return value;
}

std::string menuDateText(Date date, const std::string& locale, const std::string& zone) {
  const std::string name =
      locale.empty() ? timeLocaleName([](const char* variable) { return std::getenv(variable); }) : locale;
  const icu::Locale where(name.c_str());
  std::unique_ptr<icu::DateFormat> format(
      icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kMedium, where));
  if (!format) return {};
  if (!zone.empty()) {
    format->adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone)));
  }
  const double milliseconds = static_cast<double>(
      std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count());
  icu::UnicodeString text;
  format->format(milliseconds, text);
  std::string result;
  text.toUTF8String(result);
  return result;
}

std::string isoTimestamp(Date date) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(date);
  const auto day = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss time(seconds - day);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

}  // namespace glowmark
