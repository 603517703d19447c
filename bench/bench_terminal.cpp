// Finding the processes that write terminal chats: the part of a local run that reads /proc. A machine
// with 500 processes, 20 of them `codex` processes writing a chat each (as `codex exec` does), and the
// same 20 chats written by one process (as the TUI's daemon does).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/linux/processes/ProcOpenFiles.h"
#include "tests/support/TempFolder.h"

namespace glowmark {
namespace {

namespace fs = std::filesystem;

constexpr int kChats = 20;
constexpr int kMachineProcesses = 500;
// A Codex process keeps about this many descriptors open: databases with their journals, logs, pipes.
constexpr int kOtherDescriptors = 50;

std::size_t processCount() {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) ++count;
  }
  return count;
}

// Sleeping processes, some of them named `codex` and writing chats; all killed at the end.
class Machine {
 public:
  explicit Machine(int chatsPerCodex) {
    fs::create_directories(folder_.path() / "bin");
    codex_ = folder_.path() / "bin" / "codex";
    fs::copy_file("/bin/sleep", codex_);
    fs::create_directories(sessions());
    const int codexProcesses = kChats / chatsPerCodex;
    for (int process = 0; process < codexProcesses; ++process) {
      std::vector<fs::path> chats;
      for (int chat = 0; chat < chatsPerCodex; ++chat) {
        chats.push_back(sessions() /
                        ("rollout-" + std::to_string(process) + "-" + std::to_string(chat) + ".jsonl"));
      }
      spawn(codex_, chats);
    }
    const std::size_t present = processCount();
    for (std::size_t count = present; count < kMachineProcesses; ++count) spawn("/bin/sleep", {});
  }
  ~Machine() {
    for (pid_t pid : children_) ::kill(pid, SIGKILL);
    for (pid_t pid : children_) ::waitpid(pid, nullptr, 0);
  }
  fs::path sessions() const { return folder_.path() / ".codex" / "sessions"; }

 private:
  void spawn(const fs::path& program, const std::vector<fs::path>& chats) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Descriptors without close-on-exec survive into the program, as Codex's own would be.
      for (const fs::path& chat : chats) ::open(chat.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
      if (!chats.empty()) {
        for (int other = 0; other < kOtherDescriptors; ++other) {
          ::open(other % 2 ? "/dev/null" : program.c_str(), O_RDONLY);
        }
      }
      const char* arguments[] = {"codex", "1000", nullptr};
      ::execv(program.c_str(), const_cast<char* const*>(arguments));
      ::_exit(127);
    }
    if (pid > 0) children_.push_back(pid);
  }

  testing::TempFolder folder_;
  fs::path codex_;
  std::vector<pid_t> children_;
};

// The chats of the machine's `codex` processes as the program asks for them, once the children have
// opened them all (they do so after the fork; waited for within reason).
struct ChatWriters {
  explicit ChatWriters(const Machine& machine) : folder(machine.sessions().string() + "/") {
    for (int attempt = 0; attempt < 2000 && find().size() < kChats; ++attempt) ::usleep(1000);
  }
  FileWriters find() {
    return files.writers(
        "codex", [&](std::string_view path) { return path.starts_with(folder) && path.ends_with(".jsonl"); });
  }
  ProcOpenFiles files;
  std::string folder;
};

void findWriters(benchmark::State& state) {
  Machine machine(static_cast<int>(state.range(0)));
  ChatWriters writers(machine);
  std::size_t found = 0;
  for (auto _ : state) {
    found = writers.find().size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["chats"] = static_cast<double>(found);
  state.counters["processes"] = static_cast<double>(processCount());
  if (found != kChats) state.SkipWithError("not every chat writer was found");
}

// The floor on the same machine: only the links, one readlink per process's executable and one per
// descriptor of the `codex` processes, with nothing else read or kept.
void readLinksOnly(benchmark::State& state) {
  Machine machine(static_cast<int>(state.range(0)));
  const ChatWriters writers(machine);
  std::vector<std::string> exes;
  std::vector<std::string> fds;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    exes.push_back(entry.path() / "exe");
    std::error_code error;
    if (fs::read_symlink(entry.path() / "exe", error).filename() != "codex") continue;
    for (const auto& fd : fs::directory_iterator(entry.path() / "fd", error)) fds.push_back(fd.path());
  }
  char buffer[4096];
  for (auto _ : state) {
    for (const std::string& link : exes)
      benchmark::DoNotOptimize(::readlink(link.c_str(), buffer, sizeof buffer));
    for (const std::string& link : fds)
      benchmark::DoNotOptimize(::readlink(link.c_str(), buffer, sizeof buffer));
  }
  state.counters["links"] = static_cast<double>(exes.size() + fds.size());
}

// 20 `codex` processes with one chat each, and one with all 20.
BENCHMARK(readLinksOnly)
    ->Name("BM_ReadLinksOnlyFloor/ChatsPerCodexProcess")
    ->Arg(1)
    ->Arg(20)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(findWriters)
    ->Name("BM_FindChatWriters/ChatsPerCodexProcess")
    ->Arg(1)
    ->Arg(20)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace glowmark

BENCHMARK_MAIN();
