#pragma once

#include <span>

#include "model/Observation.h"

namespace glowmark {

// Folds an ordered list of observations into one. Pure; never fails.
Observation merge(std::span<const Observation> observations);

}  // namespace glowmark
