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
  return hasArgument(process, "app-server") && hasArgument(process, "--managed-daemon");
}

bool resumes(const ProcessFacts& process, std::string_view threadId) {
  const auto resume = std::ranges::find(process.arguments, "resume");
  return resume != process.arguments.end() && std::next(resume) != process.arguments.end() &&
         *std::next(resume) == threadId;
}

bool sameFolder(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code error;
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
    if (lineage[index].pid != lineage[index].session) continue;
    const ProcessFacts& host = lineage[index + 1];
    if (host.name == "sshd" || host.executable == "sshd") return "over SSH";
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
    if (!isManagedDaemon(writer)) return writer.pid;
  }
  // The daemon (or nobody, for a thread it has not loaded yet): a terminal UI that resumed this very
  // thread says so on its command line; otherwise the newest one in the thread's folder.
  std::vector<const ProcessFacts*> interfaces;
  for (const ProcessFacts& process : codexProcesses) {
    if (process.terminal != 0 && !hasArgument(process, "app-server") && !hasArgument(process, "exec"))
      interfaces.push_back(&process);
  }
  for (const ProcessFacts* process : interfaces) {
    if (resumes(*process, threadId)) return process->pid;
  }
  if (writers.empty()) return std::nullopt;
  const ProcessFacts* newest = nullptr;
  for (const ProcessFacts* process : interfaces) {
    if (!sameFolder(process->folder, folder)) continue;
    if (newest == nullptr || process->startTicks > newest->startTicks) newest = process;
  }
  if (newest == nullptr) return std::nullopt;
  return newest->pid;
}

GoToResult goToChat(const std::filesystem::path& codexFolder, std::string_view threadId) {
  const std::optional<ThreadPlace> place = readThreadPlace(codexFolder, threadId);
  if (!place) return {GoToOutcome::unknownThread, {}, "no chat with the thread id " + std::string(threadId)};
  std::error_code error;
  const std::filesystem::path rollout = std::filesystem::weakly_canonical(place->rollout, error);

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
  const std::optional<pid_t> shown = chatShowingProcess(writers, codex, threadId, place->folder);
  if (!shown)
    return {GoToOutcome::nothingDone, {}, "no running process shows the chat " + std::string(threadId)};

  const std::vector<ProcessFacts> lineage = tree.lineage(*shown);
  std::string where = std::filesystem::path(place->folder).filename().string();
  std::vector<ProcessFacts> host = lineage;
  bool paneShown = false;
  // Inside tmux the pane's process is a child of the server; the terminal is the client's.
  const auto server = std::ranges::find(lineage, std::string_view("tmux"), &ProcessFacts::executable);
  const std::optional<std::string> tmux = tree.environment(*shown, "TMUX");
  if (server != lineage.end() && server != lineage.begin() && tmux) {
    const TmuxServer tmuxServer(tmux->substr(0, tmux->find(',')));
    const pid_t panePid = std::prev(server)->pid;
    const std::vector<TmuxPane> panes = tmuxServer.panes();
    const auto pane = std::ranges::find(panes, panePid, &TmuxPane::pid);
    if (pane != panes.end()) {
      where += " · in tmux session " + pane->session + ", window " + pane->windowIndex;
      std::vector<TmuxClient> clients = tmuxServer.clients();
      // The client that last had input, one on the pane's own session first.
      std::ranges::sort(clients, [&](const TmuxClient& a, const TmuxClient& b) {
        const bool aSame = a.session == pane->session;
        const bool bSame = b.session == pane->session;
        return aSame != bSame ? aSame : a.activity > b.activity;
      });
      const TmuxClient* client = clients.empty() ? nullptr : &clients.front();
      paneShown = tmuxServer.show(*pane, client);
      host = client != nullptr ? tree.lineage(client->pid) : std::vector<ProcessFacts>{};
    }
  }
  if (const std::string terminal = terminalName(host); !terminal.empty()) where += " · " + terminal;
  if (raiseWindow(host) || paneShown) return {GoToOutcome::broughtForward, std::move(where), {}};
  return {GoToOutcome::nothingDone, std::move(where),
          "no window of the chat " + std::string(threadId) + " could be raised"};
}

int runGoto(const Arguments& arguments, const std::filesystem::path& homeFolder) {
  const std::optional<std::string> threadId = switchValue(arguments, "--goto");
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
