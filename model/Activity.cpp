#include "model/Activity.h"

#include <algorithm>

#include "model/ApplicationSnapshot.h"

namespace glowmark {

std::string_view rawText(Activity activity) {
  switch (activity) {
    case Activity::idle:
      return "idle";
    case Activity::working:
      return "working";
    case Activity::waiting:
      return "waiting";
    case Activity::unavailable:
      return "unavailable";
  }
  return "unavailable";
}

Activity mostUrgent(std::span<const Activity> activities) {
  for (Activity urgent : {Activity::waiting, Activity::working, Activity::unavailable}) {
    if (std::find(activities.begin(), activities.end(), urgent) != activities.end()) return urgent;
  }
  return Activity::idle;
}

std::optional<Activity> activityFromRawText(std::string_view text) {
  for (Activity activity : {Activity::idle, Activity::working, Activity::waiting, Activity::unavailable}) {
    if (rawText(activity) == text) return activity;
  }
  return std::nullopt;
}

bool isMonitoredBundleIdentifier(std::string_view identifier) {
  return std::find(monitoredBundleIdentifiers.begin(), monitoredBundleIdentifiers.end(), identifier) !=
         monitoredBundleIdentifiers.end();
}

}  // namespace glowmark
