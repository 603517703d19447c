/*
 * Combines the observations of several inputs into one: the activity is the most urgent among
 * those with a vote, and the other fields are joined, collected or the latest. A supplemental
 * input reporting unavailable loses its vote and its sources, but still adds its detail, chats and
 * dates.
 */
#include "model/Merge.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace glowmark {
namespace {

// A supplemental input that cannot tell does not get a vote.
bool isSetAside(const Observation& observation) {
  return observation.supplemental && observation.activity == Activity::unavailable;
}

void keepLatest(std::optional<Date>& latest, const std::optional<Date>& candidate) {
  if (candidate && (!latest || *latest < *candidate)) latest = candidate;
}

// With no voting observation, as with an empty span or only set-aside ones, the result is
// unavailable.
Activity decideActivity(std::span<const Observation> observations) {
  std::optional<Activity> decided;
  for (const Observation& observation : observations) {
    if (!isSetAside(observation))
      decided = moreUrgent(decided.value_or(Activity::idle), observation.activity);
  }
  return decided.value_or(Activity::unavailable);
}

}  // namespace

Observation merge(std::span<const Observation> observations) {
  Observation result;
  result.activity = decideActivity(observations);
  // Starts true so the result is supplemental only when every input is, and also for no inputs.
  result.supplemental = true;
  for (std::size_t index = 0; index < observations.size(); ++index) {
    const Observation& observation = observations[index];
    // Any unavailable input marks the result incomplete, even one set aside.
    result.incomplete |= observation.incomplete || observation.activity == Activity::unavailable;
    result.supplemental &= observation.supplemental;
    if (!isSetAside(observation)) {
      result.sources.insert(result.sources.end(), observation.sources.begin(), observation.sources.end());
    }
    // Details are joined by line feeds; an empty detail still adds its line break, and detailLines
    // drops the blank piece.
    if (index > 0) result.detail += '\n';
    result.detail += observation.detail;
    keepLatest(result.lastEvent, observation.lastEvent);
    keepLatest(result.completionEvent, observation.completionEvent);
    result.chats.insert(result.chats.end(), observation.chats.begin(), observation.chats.end());
    // The first non-empty waiting control wins.
    if (result.waitingControl.empty()) result.waitingControl = observation.waitingControl;
  }
  // Merged again at every publication: the usual single source's chats are in order already.
  if (observations.size() > 1) sortChats(result.chats);
  // Byte order equals Unicode scalar order for UTF-8 text.
  std::sort(result.sources.begin(), result.sources.end());
  result.sources.erase(std::unique(result.sources.begin(), result.sources.end()), result.sources.end());
  return result;
}

}  // namespace glowmark
