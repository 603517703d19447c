/*
 * Finds the process that shows a Codex chat and brings it forward. locateChat reads the thread's
 * rollout file and folder and collects the codex processes that have the rollout open. It then
 * picks the showing process with chatShowingProcess and walks that process's lineage to name the
 * place and to find any tmux pane and client. goToChat selects the tmux pane and raises the host's
 * window through X11 or the compositor focus helpers. chatInView reuses the location to test the
 * active X11 window, and runGoto is the command-line entry.
 */
#include "app/GoToChat.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "codex/StateDatabase.h"
#include "platform/linux/notifications/NotifyNow.h"
#include "platform/linux/processes/ProcOpenFiles.h"
#include "platform/linux/windows/CompositorWindows.h"
#include "platform/linux/windows/TmuxServer.h"
#include "platform/linux/windows/X11Windows.h"

namespace glowmark {

namespace {

bool hasArgument(const ProcessFacts& process, std::string_view argument) {
  return std::ranges::find(process.arguments, argument) != process.arguments.end();
}

bool isManagedDaemon(const ProcessFacts& process) {
  // A process counts as the daemon only when it has both arguments; chatShowingProcess passes over
  // such writers.
  return hasArgument(process, "app-server") && hasArgument(process, "--managed-daemon");
}

bool resumes(const ProcessFacts& process, std::string_view threadId) {
  const auto resume = std::ranges::find(process.arguments, "resume");
  // The argument after "resume" must equal the thread id exactly; a trailing "resume" with nothing
  // after it does not match.
  return resume != process.arguments.end() && std::next(resume) != process.arguments.end() &&
         *std::next(resume) == threadId;
}

bool sameFolder(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code error;
  // equivalent fails, setting error, when either path does not exist; the fallback then compares
  // the lexically normalized paths, so "a/./b" equals "a/b".
  if (std::filesystem::equivalent(a, b, error)) return true;
  return a.lexically_normal() == b.lexically_normal();
}

std::vector<pid_t> pidsOf(const std::vector<ProcessFacts>& lineage) {
  std::vector<pid_t> pids;
  pids.reserve(lineage.size());
  for (const ProcessFacts& process : lineage) pids.push_back(process.pid);
  return pids;
}

// The terminal that hosts a lineage: the parent of its session leader (the shell the terminal started).
std::string terminalName(const std::vector<ProcessFacts>& lineage) {
  for (std::size_t index = 0; index + 1 < lineage.size(); ++index) {
    // The entry after the session leader is taken as its parent, so this expects the lineage to
    // run from the process up through its ancestors.
    if (lineage[index].pid != lineage[index].session) continue;
    const ProcessFacts& host = lineage[index + 1];
    if (host.name == "sshd" || host.executable == "sshd") return "over SSH";
    // A host that is the tmux server names no terminal; locateChat replaces the host with the
    // client's lineage in that case.
    if (host.executable == "tmux") return {};
    return host.name;
  }
  return {};
}

// Raises the window of the first process of `lineage` that has one. Whether a window was asked to come
// forward.
bool raiseWindow(const std::vector<ProcessFacts>& lineage) {
  const std::vector<pid_t> pids = pidsOf(lineage);
  if (pids.empty()) return false;
  if (const auto x11 = X11Windows::connect()) {
    // When X11 finds a window among the pids, its activation result is final and the compositor
    // helpers are not tried.
    if (const auto window = x11->windowOf(pids)) return x11->activate(*window);
  }
  for (const pid_t pid : pids) {
    if (swayFocus(pid) || hyprlandFocus(pid)) return true;
  }
  return false;
}

}  // namespace

std::optional<pid_t> chatShowingProcess(std::span<const ProcessFacts> writers,
                                        std::span<const ProcessFacts> codexProcesses,
                                        std::string_view threadId, const std::filesystem::path& folder) {
  for (const ProcessFacts& writer : writers) {
    // Any writer that is not the daemon is taken as the showing process, and the first such writer
    // wins.
    if (!isManagedDaemon(writer)) return writer.pid;
  }
  // The daemon (or nobody, for a thread it has not loaded yet): a terminal UI that resumed this very
  // thread says so on its command line; otherwise the newest one in the thread's folder.
  std::vector<const ProcessFacts*> interfaces;
  for (const ProcessFacts& process : codexProcesses) {
    // Only processes with a controlling terminal that run neither app-server nor exec count as
    // terminal interfaces.
    if (process.terminal != 0 && !hasArgument(process, "app-server") && !hasArgument(process, "exec"))
      interfaces.push_back(&process);
  }
  for (const ProcessFacts* process : interfaces) {
    if (resumes(*process, threadId)) return process->pid;
  }
  // With no writer at all, the folder guess is not made, so a resume match is the only way to find
  // the chat.
  if (writers.empty()) return std::nullopt;
  const ProcessFacts* newest = nullptr;
  for (const ProcessFacts* process : interfaces) {
    if (!sameFolder(process->folder, folder)) continue;
    // startTicks picks the interface in that folder that started last; on a tie the earlier entry
    // is kept.
    if (newest == nullptr || process->startTicks > newest->startTicks) newest = process;
  }
  if (newest == nullptr) return std::nullopt;
  return newest->pid;
}

namespace {

// Where a running chat is: the terminal or app that hosts it and, inside tmux, its pane.
struct ChatPlace {
  std::string where;
  std::vector<ProcessFacts> host;
  std::optional<TmuxServer> tmux;
  std::optional<TmuxPane> pane;
  std::optional<TmuxClient> client;
};

struct Located {
  GoToOutcome failure = GoToOutcome::nothingDone;
  std::string problem;
  std::optional<ChatPlace> place;
};

Located locateChat(const std::filesystem::path& codexFolder, std::string_view threadId) {
  const std::optional<ThreadPlace> thread = readThreadPlace(codexFolder, threadId);
  if (!thread) return {GoToOutcome::unknownThread, "no chat with the thread id " + std::string(threadId), {}};
  std::error_code error;
  // On failure, the error-code overload returns an empty path, which no open file name equals.
  const std::filesystem::path rollout = std::filesystem::weakly_canonical(thread->rollout, error);

  const ProcessTree tree;
  ProcOpenFiles files;
  std::vector<ProcessFacts> writers;
  for (const auto& [path, pids] :
       files.writers("codex", [&](std::string_view open) { return open == rollout.native(); })) {
    for (const pid_t pid : pids) {
      if (auto facts = tree.facts(pid)) writers.push_back(std::move(*facts));
    }
  }
  const std::vector<ProcessFacts> codex = tree.named("codex");
  const std::optional<pid_t> shown = chatShowingProcess(writers, codex, threadId, thread->folder);
  if (!shown)
    return {GoToOutcome::nothingDone, "no running process shows the chat " + std::string(threadId), {}};

  ChatPlace place;
  const std::vector<ProcessFacts> lineage = tree.lineage(*shown);
  place.where = std::filesystem::path(thread->folder).filename().string();
  place.host = lineage;
  // Inside tmux the pane's process is a child of the server; the terminal is the client's.
  const auto server = std::ranges::find(lineage, std::string_view("tmux"), &ProcessFacts::executable);
  const std::optional<std::string> tmux = tree.environment(*shown, "TMUX");
  // The pane's process is the lineage entry just before the tmux server, so the server must not be
  // first; TMUX must also be set, and its text before the first comma is passed to TmuxServer.
  if (server != lineage.end() && server != lineage.begin() && tmux) {
    TmuxServer tmuxServer(tmux->substr(0, tmux->find(',')));
    const pid_t panePid = std::prev(server)->pid;
    const std::vector<TmuxPane> panes = tmuxServer.panes();
    const auto pane = std::ranges::find(panes, panePid, &TmuxPane::pid);
    if (pane != panes.end()) {
      place.where += " · in tmux session " + pane->session + ", window " + pane->windowIndex;
      std::vector<TmuxClient> clients = tmuxServer.clients();
      // The client that last had input, one on the pane's own session first.
      std::ranges::sort(clients, [&](const TmuxClient& a, const TmuxClient& b) {
        const bool aSame = a.session == pane->session;
        const bool bSame = b.session == pane->session;
        // Example: clients on sessions a (activity 5) and b (activity 9), with the pane in session
        // a; a sorts first despite its lower activity.
        return aSame != bSame ? aSame : a.activity > b.activity;
      });
      place.pane = *pane;
      if (!clients.empty()) place.client = clients.front();
      // Without a client the host lineage becomes empty, so raiseWindow finds nothing and only the
      // pane switch can succeed.
      place.host = place.client ? tree.lineage(place.client->pid) : std::vector<ProcessFacts>{};
      place.tmux = std::move(tmuxServer);
    }
  }
  if (const std::string terminal = terminalName(place.host); !terminal.empty())
    place.where += " · " + terminal;
  return {GoToOutcome::broughtForward, {}, std::move(place)};
}

}  // namespace

GoToResult goToChat(const std::filesystem::path& codexFolder, std::string_view threadId) {
  Located located = locateChat(codexFolder, threadId);
  if (!located.place) return {located.failure, {}, std::move(located.problem)};
  ChatPlace& place = *located.place;
  // The pane is selected before the window is raised; either one succeeding counts as brought
  // forward.
  const bool paneShown = place.tmux && place.tmux->show(*place.pane, place.client ? &*place.client : nullptr);
  if (raiseWindow(place.host) || paneShown) return {GoToOutcome::broughtForward, std::move(place.where), {}};
  return {GoToOutcome::nothingDone, std::move(place.where),
          "no window of the chat " + std::string(threadId) + " could be raised"};
}

bool chatInView(const std::filesystem::path& codexFolder, std::string_view threadId) {
  const auto x11 = X11Windows::connect();
  if (!x11) return false;
  const std::optional<X11Windows::WindowId> active = x11->activeWindow();
  const std::optional<pid_t> owner = active ? x11->processOf(*active) : std::nullopt;
  if (!owner) return false;
  const Located located = locateChat(codexFolder, threadId);
  if (!located.place) return false;
  const ChatPlace& place = *located.place;
  if (std::ranges::find(place.host, *owner, &ProcessFacts::pid) == place.host.end()) return false;
  // Outside tmux, owning the active window is enough; inside tmux, the chosen client must also
  // show the pane.
  return !place.tmux || (place.client && place.tmux->inView(*place.pane, *place.client));
}

int runGoto(const Arguments& arguments, const std::filesystem::path& homeFolder) {
  const std::optional<std::string> threadId = switchValue(arguments, "--goto");
  // An empty value, as in --goto "", is refused like a missing one.
  if (!threadId || threadId->empty()) {
    std::fputs("glowmark: --goto needs a thread id\n", stderr);
    return 1;
  }
  const GoToResult result = goToChat(homeFolder / ".codex", *threadId);
  if (result.outcome == GoToOutcome::broughtForward) return 0;
  // Doing nothing silently would leave the user looking for it: say where it is instead.
  if (!result.where.empty()) static_cast<void>(notifyNow("Where the chat is", result.where));
  std::fputs(("glowmark: " + result.problem + "\n").c_str(), stderr);
  return 1;
}

}  // namespace glowmark
