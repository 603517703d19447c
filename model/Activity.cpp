/*
 * Maps each Activity to its raw text and urgency through one constant table, and answers lookups
 * from it: text for an activity, activity for a text, and the more urgent of two or many. Because
 * the table's order is checked at compile time, rows are found by indexing.
 */
#include "model/Activity.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "model/ApplicationSnapshot.h"

namespace glowmark {

namespace {

// One row per state in the order of `Activity`: its raw text and its urgency (the status shows the most
// urgent of several: waiting, then working, then unavailable, then idle).
struct StateRow {
  Activity activity;
  std::string_view raw;
  int urgency;
};

constexpr std::array kStates{
    StateRow{Activity::idle, "idle", 0},
    StateRow{Activity::working, "working", 2},
    StateRow{Activity::waiting, "waiting", 3},
    StateRow{Activity::unavailable, "unavailable", 1},
};

constexpr bool rowsInActivityOrder() {
  for (std::size_t index = 0; index < kStates.size(); ++index) {
    if (static_cast<std::size_t>(kStates[index].activity) != index) return false;
  }
  return true;
}
static_assert(rowsInActivityOrder() && kStates.size() == activityCount);

// A value outside the enum falls back to the last row, unavailable.
const StateRow& row(Activity activity) {
  const auto index = static_cast<std::size_t>(activity);
  return index < kStates.size() ? kStates[index] : kStates.back();
}

}  // namespace

std::string_view rawText(Activity activity) {
  return row(activity).raw;
}

Activity moreUrgent(Activity current, Activity candidate) {
  // Strictly greater, so a tie keeps `current`.
  return row(candidate).urgency > row(current).urgency ? row(candidate).activity : current;
}

Activity mostUrgent(std::span<const Activity> activities) {
  Activity urgent = Activity::idle;
  for (const Activity activity : activities) urgent = moreUrgent(urgent, activity);
  return urgent;
}

std::optional<Activity> activityFromRawText(std::string_view text) {
  for (const StateRow& state : kStates) {
    if (state.raw == text) return state.activity;
  }
  return std::nullopt;
}

// Linear search over the monitored identifiers; exact matches only.
bool isMonitoredBundleIdentifier(std::string_view identifier) {
  return std::find(monitoredBundleIdentifiers.begin(), monitoredBundleIdentifiers.end(), identifier) !=
         monitoredBundleIdentifiers.end();
}

}  // namespace glowmark
