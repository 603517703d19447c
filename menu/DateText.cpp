#include "menu/DateText.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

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

namespace {

// Making an ICU formatter costs far more than formatting (it loads the locale's patterns), and the menu
// and evidence report format dates on every change while Codex streams. One per thread, remade when the
// locale or zone asked for differs; ICU's own default zone is fixed for the process once detected.
struct CachedFormat {
  std::string locale;
  std::string zone;
  std::unique_ptr<icu::DateFormat> format;
};

icu::DateFormat* formatFor(const std::string& locale, const std::string& zone) {
  thread_local CachedFormat cached;
  if (cached.format && cached.locale == locale && cached.zone == zone) return cached.format.get();
  const icu::Locale where(locale.c_str());
  std::unique_ptr<icu::DateFormat> format(
      icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kMedium, where));
  if (!format) return nullptr;
  if (!zone.empty()) {
    format->adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone)));
  }
  cached = {locale, zone, std::move(format)};
  return cached.format.get();
}

}  // namespace

std::string menuDateText(Date date, const std::string& locale, const std::string& zone) {
  const std::string name =
      locale.empty() ? timeLocaleName([](const char* variable) { return std::getenv(variable); }) : locale;
  icu::DateFormat* format = formatFor(name, zone);
  if (format == nullptr) return {};
  // The medium style shows whole seconds at most, and while Codex streams the menu shows the same few
  // dates again and again: the last texts made are kept (per thread, with the locale and zone they are
  // for).
  const auto second = std::chrono::floor<std::chrono::seconds>(date).time_since_epoch().count();
  struct Made {
    std::string locale;
    std::string zone;
    std::int64_t second = 0;
    std::string text;
  };
  thread_local std::array<Made, 2> made;
  for (const Made& entry : made) {
    if (!entry.text.empty() && entry.second == second && entry.locale == name && entry.zone == zone)
      return entry.text;
  }
  const double milliseconds = static_cast<double>(
      std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count());
  icu::UnicodeString text;
  format->format(milliseconds, text);
  std::string result;
  text.toUTF8String(result);
  made[1] = std::move(made[0]);
  made[0] = {name, zone, second, result};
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
