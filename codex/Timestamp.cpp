#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "codex/Lifecycle.h"

namespace glowmark {
namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// `count` ASCII digits at `at` as a number, or none.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (!isDigit(text[i])) return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

bool charAt(std::string_view text, std::size_t at, char expected) {
  return at < text.size() && text[at] == expected;
}

}  // namespace

// RFC 3339 section 5.6 date-time, the union of the two forms tried in turn (with a fraction, then
// without): "T" and "Z" in either case, any number of fraction digits (kept to the nanosecond), "Z" or
// "+hh:mm"/"-hh:mm". A leap second (:60) reads as the first instant of the next minute, since the
// system clock does not count leap seconds. Dates the clock cannot hold give none.
std::optional<Date> parseTimestamp(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const std::string_view s = *text;
  const auto year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  const auto hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (!charAt(s, 4, '-') || !charAt(s, 7, '-') || !(charAt(s, 10, 'T') || charAt(s, 10, 't')) ||
      !charAt(s, 13, ':') || !charAt(s, 16, ':')) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year{*year},
                                         std::chrono::month{static_cast<unsigned>(*month)},
                                         std::chrono::day{static_cast<unsigned>(*day)}};
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;

  std::size_t at = 19;
  std::int64_t nanoseconds = 0;
  if (charAt(s, at, '.')) {
    const std::size_t first = ++at;
    std::int64_t scale = 100'000'000;
    for (; at < s.size() && isDigit(s[at]); ++at, scale /= 10) nanoseconds += (s[at] - '0') * scale;
    if (at == first) return std::nullopt;
  }

  std::int64_t offsetSeconds = 0;
  if ((charAt(s, at, 'Z') || charAt(s, at, 'z')) && at + 1 == s.size()) {
    offsetSeconds = 0;
  } else if ((charAt(s, at, '+') || charAt(s, at, '-')) && at + 6 == s.size() && charAt(s, at + 3, ':')) {
    const auto offsetHour = digits(s, at + 1, 2), offsetMinute = digits(s, at + 4, 2);
    if (!offsetHour || !offsetMinute || *offsetHour > 23 || *offsetMinute > 59) return std::nullopt;
    offsetSeconds =
        (s[at] == '+' ? 1 : -1) * (std::int64_t{*offsetHour} * 3600 + std::int64_t{*offsetMinute} * 60);
  } else {
    return std::nullopt;
  }

  const std::int64_t days = std::chrono::sys_days{date}.time_since_epoch().count();
  const std::int64_t seconds =
      days * 86400 + std::int64_t{*hour} * 3600 + std::int64_t{*minute} * 60 + *second - offsetSeconds;
  constexpr std::int64_t limit =
      std::chrono::duration_cast<std::chrono::seconds>(Date::duration::max()).count() - 1;
  if (seconds > limit || seconds < -limit) return std::nullopt;
  return Date{std::chrono::duration_cast<Date::duration>(std::chrono::seconds{seconds} +
                                                         std::chrono::nanoseconds{nanoseconds})};
}

}  // namespace glowmark
