#pragma once

#include "model/Activity.h"
#include "model/Observation.h"

namespace glowmark {

// What the program shows for "--fixture ACTIVITY" instead of monitoring.
Observation previewObservation(Activity activity);

}  // namespace glowmark
