/*
 * Builds the fixed observation that a preview shows: the given activity, marked incomplete and not
 * supplemental, with Codex as its only source.
 */
#include "app/Preview.h"

namespace glowmark {

Observation previewObservation(Activity activity) {
  Observation preview;
  preview.activity = activity;
  preview.detail = "Preview only. ChatGPT is not connected.";
  preview.incomplete = true;
  preview.supplemental = false;
  preview.sources = {"Codex"};
  return preview;
}

}  // namespace glowmark
