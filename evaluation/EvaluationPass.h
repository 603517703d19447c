#pragma once

#include <functional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "codex/SourceMonitor.h"
#include "controls/ControlsSampler.h"
#include "evaluation/TerminalChats.h"
#include "model/ApplicationSnapshot.h"
#include "model/Observation.h"
#include "platform/Accessibility.h"
#include "platform/Workspace.h"

namespace glowmark {

// The fixed texts of the evaluation, each written here only.
namespace evaluationText {
inline constexpr std::string_view appsClosed = "ChatGPT and Codex are closed.";
inline constexpr std::string_view codexClosed = "Codex is closed.";
inline constexpr std::string_view chatGPTNotRunning = "ChatGPT: app not running separately.";
inline constexpr std::string_view localUnreadable = "Codex: local chats could not be read.";
inline constexpr std::string_view controlsUnreadable = "ChatGPT: controls could not be read.";
}  // namespace evaluationText

// What the monitor shows for each side until its first run has reported.
Observation localPlaceholder();
Observation controlsPlaceholder();

// The monitored apps among the running applications, in listing order: those with a monitored
// identifier and a launch date. The probe and the monitor both list through this.
std::vector<ApplicationSnapshot> monitoredSnapshots(std::span<const RunningApplication> applications);

// What the pass reports when no monitored app runs.
Observation appsClosedObservation();

// The note added when only Codex runs: ChatGPT's absence must not decide the status, but it is shown
// and marks the result as partial.
Observation chatGPTNotRunningNote();

struct LocalRunResult {
  Observation observation;
  // The databases stayed locked past the busy timeout: whatever the run used, they must be asked again.
  bool databaseBusy = false;
  // False when a lock kept every answer from being read: the observation then says nothing and is not
  // to be shown.
  bool answered = true;
};

// The local run of the monitor: the local observation of every Codex process, merged; "Codex is
// closed." without one. The monitor's active paths become exactly the paths this run follows. Never
// throws: a failure (memory exhausted) becomes an unreadable observation.
Observation localRun(SourceMonitor& monitor, std::span<const ApplicationSnapshot> snapshots);

// The same local run, with terminal chats merged in when they are watched (they need no running Codex
// app). `chatWriters` receives the processes that write the live ones. With `unchanged`, the databases'
// last answer serves again where there is one.
LocalRunResult localRun(SourceMonitor& monitor, std::span<const ApplicationSnapshot> snapshots,
                        const TerminalChats& terminal, std::set<pid_t>& chatWriters,
                        DatabaseState database = DatabaseState::changed);

// The controls run of the monitor: the visible controls of every process with the note when no
// ChatGPT process runs, merged; "ChatGPT and Codex are closed." without any app. Never throws.
Observation controlsRun(Accessibility& accessibility, std::span<const ApplicationSnapshot> snapshots,
                        AccessibilityTrust trust);

// The local evaluation of one running Codex process, given its launch date.
using LocalEvaluation = std::function<Observation(Date launch)>;

// One evaluation of the running monitored apps, in list order: the local evaluation of every Codex
// process, the visible controls of every process, the note when no ChatGPT process runs, merged.
// `snapshots` must not be empty.
Observation evaluateRunningApps(std::span<const ApplicationSnapshot> snapshots, AccessibilityTrust trust,
                                Accessibility& accessibility, const LocalEvaluation& local);

// The probe's single pass: "closed" for no app; otherwise the local evaluation of every Codex process
// and the visible controls of every process in list order, with the note, merged. The monitor's active
// paths are replaced by exactly the paths that this pass follows. Runs on the calling thread; at most
// one pass or run may use a monitor at a time.
Observation evaluate(SourceMonitor& monitor, std::span<const ApplicationSnapshot> snapshots,
                     AccessibilityTrust trust, Accessibility& accessibility);

// The probe's pass with terminal chats merged in when they are watched, even when no app runs.
Observation evaluate(SourceMonitor& monitor, std::span<const ApplicationSnapshot> snapshots,
                     AccessibilityTrust trust, Accessibility& accessibility, const TerminalChats& terminal);

}  // namespace glowmark
