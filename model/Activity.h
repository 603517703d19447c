#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace glowmark {

// The one-word status of the assistant apps, in declaration order.
enum class Activity { idle, working, waiting, unavailable };
// How many activities there are; tables indexed by activity are checked against it.
inline constexpr std::size_t activityCount = static_cast<std::size_t>(Activity::unavailable) + 1;

std::string_view rawText(Activity activity);

// Which of several activities the status shows: waiting before working before unavailable before idle.
// Nothing at all reads as idle.
Activity mostUrgent(std::span<const Activity> activities);
// `candidate` when it is more urgent than `current`, otherwise `current`: mostUrgent one at a time.
Activity moreUrgent(Activity current, Activity candidate);

// Exactly the raw texts of the activities, case-sensitive; anything else gives no activity.
std::optional<Activity> activityFromRawText(std::string_view text);

}  // namespace glowmark
