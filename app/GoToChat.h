#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/Arguments.h"
#include "platform/linux/processes/ProcessTree.h"

namespace glowmark {

enum class GoToOutcome {
  // Its window raised and focused, or its tmux pane selected where no window could be raised.
  broughtForward,
  // No thread with that id in the state database.
  unknownThread,
  // The thread is known but no way worked: no process shows it, or the desktop lets nothing raise it.
  nothingDone,
};

struct GoToResult {
  GoToOutcome outcome = GoToOutcome::nothingDone;
  // Where the chat is, for a notification when it could not be brought forward ("glowmark · in tmux
  // session work, window 2 · xterm"); empty when no process shows it.
  std::string where;
  // One line saying what failed, when it was not brought forward.
  std::string problem;
};

// Brings the chat of `threadId` forward, as far as this desktop allows: the thread's rollout (from the
// state database in `codexFolder`), the process that writes it, the terminal process that shows it,
// its tmux pane, and the window that hosts it (X11 by _NET_WM_PID, sway, Hyprland). Blocks for the few
// short commands it runs (tmux, swaymsg); main thread or any other.
GoToResult goToChat(const std::filesystem::path& codexFolder, std::string_view threadId);

// Whether the user looks at the chat of `threadId` now: the focused X11 window hosts it and, inside tmux,
// its pane is the active pane of the current window of an attached client. False where that cannot be
// told (no X server, the chat not running); asked when an alert is due, never polled.
bool chatInView(const std::filesystem::path& codexFolder, std::string_view threadId);

// Which process shows the thread. `writers` hold its rollout open for writing, `codexProcesses` are this
// user's processes named codex. A writer that is Codex's managed app-server daemon shows nothing itself:
// the terminal UI connected to it does, which is a `codex resume THREAD_ID` when its command line says so,
// else the last started of those working in the thread's folder. Any other writer (`codex exec`, an older
// CLI's TUI, a desktop app's own server) shows the chat itself.
std::optional<pid_t> chatShowingProcess(std::span<const ProcessFacts> writers,
                                        std::span<const ProcessFacts> codexProcesses,
                                        std::string_view threadId, const std::filesystem::path& folder);

// "--goto THREAD_ID": goToChat for the user's ~/.codex. Exits 0 when the chat was brought forward; else
// prints one line on standard error and, where the chat is known to run somewhere, shows a notification
// that says where, and exits 1.
int runGoto(const Arguments& arguments, const std::filesystem::path& homeFolder);

}  // namespace glowmark
