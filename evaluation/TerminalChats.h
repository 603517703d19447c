#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string_view>

#include "codex/Lifecycle.h"
#include "codex/SourceMonitor.h"
#include "model/ApplicationSnapshot.h"
#include "model/Date.h"
#include "model/Observation.h"
#include "platform/OpenFiles.h"

namespace glowmark {

// Whether chats that Codex runs outside its desktop app (terminal, `codex exec`, editors through
// `codex app-server`) count. Off keeps only desktop chats, as designed.
enum class TerminalChatsMode { ignored, watched };

// What the local evaluation needs to watch terminal chats.
struct TerminalChats {
  TerminalChatsMode mode = TerminalChatsMode::ignored;
  // Chats whose latest turn began before this are left out unless a process is writing them.
  Date since;
  std::shared_ptr<OpenFiles> files;  // null: no chat is ever live

  bool watched() const { return mode == TerminalChatsMode::watched && files != nullptr; }
};

// Whether a process is writing the chat's rollout right now.
enum class Liveness { gone, live };

// The activity one terminal chat contributes. A chat nobody writes any more is over, whatever its
// transcript says. A live one follows its lifecycle, and an escalated command call that awaits the user's
// approval (`awaitsApproval`, with the thread's `approvalMode` when the turn records none) is waiting.
Activity terminalActivity(const Lifecycle& lifecycle, Liveness liveness,
                          std::optional<std::string_view> approvalMode);

struct TerminalChatsOutcome {
  Observation observation;
  // The processes writing the chats, so that their end can be noticed.
  std::set<pid_t> writers;
  // The databases stayed locked past the busy timeout: the observation is the one for no database, and
  // a caller that can ask again should rather do that than show it.
  bool busy = false;
};

// The evaluation of terminal chats: finds the rollouts that `codex` processes write, reads the chats
// of the state database that are live or began since `since`, and folds those not started by the
// desktop app into one observation. A rollout written by one of the running `apps` (its bundled agent,
// a descendant of the app's process) is the app's and stays out, then and later. Adds every such chat's
// rollout to the monitor's active paths. With `unchanged`, the monitor's kept answer (writers and rows)
// serves again where there is one, so that appends alone cost what reading them costs.
TerminalChatsOutcome evaluateTerminalChats(SourceMonitor& monitor, const TerminalChats& chats,
                                           DatabaseState database = DatabaseState::changed,
                                           std::span<const ApplicationSnapshot> apps = {});

}  // namespace glowmark
