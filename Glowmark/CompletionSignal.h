#pragma once

#include <optional>

#include "core/Activity.h"
#include "core/Date.h"
#include "core/Observation.h"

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
