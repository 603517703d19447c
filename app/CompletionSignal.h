#pragma once

#include <optional>

#include "model/Activity.h"
#include "model/Date.h"
#include "model/Observation.h"

namespace glowmark {

// Decides, observation by observation, whether an assistant turn has just completed.
struct CompletionSignal {
  std::optional<Activity> previous;
  std::optional<Date> lastCompletion;

  // True for a busy -> idle step that carries a completion newer than any seen before.
  // Always records the activity and any completion date, whatever the answer.
  bool observe(const Observation& observation);
};

}  // namespace glowmark
