#include "app/CompletionSignal.h"

namespace glowmark {

bool CompletionSignal::observe(const Observation& observation) {
  const bool wasBusy = previous == Activity::working || previous == Activity::waiting;
  const bool newer = observation.completionEvent.has_value() &&
                     (!lastCompletion.has_value() || *observation.completionEvent > *lastCompletion);
  const bool completed = wasBusy && observation.activity == Activity::idle && newer;
  previous = observation.activity;
  // Recorded even when earlier than the stored date: the latest observation is the truth.
  if (observation.completionEvent) lastCompletion = observation.completionEvent;
  return completed;
}

}  // namespace glowmark
