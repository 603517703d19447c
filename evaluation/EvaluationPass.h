#pragma once

#include <functional>
#include <span>

#include "codex/SourceMonitor.h"
#include "model/ApplicationSnapshot.h"
#include "model/Observation.h"
#include "platform/Accessibility.h"

namespace glowmark {

// What the pass reports when no monitored app runs.
Observation appsClosedObservation();

// The note added when only Codex runs: ChatGPT's absence must not decide the status, but it is shown
// and marks the result as partial.
Observation chatGPTNotRunningNote();

// The local evaluation of one running Codex process, given its launch date.
using LocalEvaluation = std::function<Observation(Date launch)>;

// One evaluation of the running monitored apps, in list order: the local evaluation of every Codex
// process, the visible controls of every process, the note when no ChatGPT process runs, merged.
// `snapshots` must not be empty.
Observation evaluateRunningApps(std::span<const ApplicationSnapshot> snapshots, bool trusted,
                                Accessibility& accessibility, const LocalEvaluation& local);

// The whole pass on a monitor: "closed" for no app; otherwise the monitor's active paths are
// replaced by exactly the paths that this pass follows. Runs on the calling thread; at most one pass or
// local evaluation may run on a monitor at a time.
Observation evaluate(SourceMonitor& monitor, std::span<const ApplicationSnapshot> snapshots, bool trusted,
                     Accessibility& accessibility);

}  // namespace glowmark
