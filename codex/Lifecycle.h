#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "json/LinePadding.h"
#include "model/Activity.h"
#include "model/Date.h"

namespace glowmark {

// What one rollout transcript says about its chat, built record by record.
struct Lifecycle {
  Activity activity = Activity::idle;
  std::optional<Date> started;
  bool desktop = false;
  std::set<std::string> waitingCalls;
  std::map<std::string, std::set<std::int64_t>> asyncQuestions;
  std::optional<Date> lastEvent;
  std::optional<Date> completionEvent;
  bool turnRunning = false;
  bool parseFailed = false;

  bool operator==(const Lifecycle&) const = default;

  // Interprets one record: the bytes of one line without its line feed. Any bytes at all are safe.
  // A caller that keeps kLinePadding readable bytes after each line says so and spares a copy.
  void ingest(std::string_view line, LinePadding padding = LinePadding::absent);
};

// RFC 3339 internet date-time, first with fractional seconds, then without; anything else gives none.
std::optional<Date> parseTimestamp(std::optional<std::string_view> text);

}  // namespace glowmark
