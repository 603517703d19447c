// What streaming costs, measured from outside the real program: `glowmark --evidence` in monitoring
// mode over a fake home with one working chat of a running Codex app, among idle ballast processes.
//
// (a) Realistic rollout records (the generator's mix) appended at each rate for a while: the CPU time
//     of every glowmark thread, next to `tail -f` following the same file in the same window, and next to
//     a minimal checker (this program with --checker) that reads the new bytes and puts every line
//     through glowmark's own JSON check, and does nothing else.
// (b) task_complete appended again and again: the time until the evidence JSON is rewritten, next to a
//     minimal inotify relay (this program with --relay) that turns the same append into a JSON file.
// (c) Nothing changing: context switches of glowmark's threads.
//
// Run through bench/stream_cost.sh, which puts it in a private PID namespace where it can.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/RolloutGenerator.h"
#include "json/LineFraming.h"
#include "json/LinePadding.h"
#include "json/RecordScan.h"
#include "tests/support/CodexFixture.h"
#include "tests/support/SpawnVectors.h"
#include "tests/support/TempFolder.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace record = glowmark::testing::codexRecord;

namespace {

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "stream_cost: %s\n", message.c_str());
  std::exit(1);
}

pid_t spawn(const std::string& program, const std::vector<std::string>& arguments,
            const std::vector<std::string>& environment, const char* output = "/dev/null") {
  glowmark::testing::SpawnVectors vectors(program, arguments, environment);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  if (posix_spawnp(&pid, program.c_str(), &actions, nullptr, vectors.argv(), vectors.envp()) != 0) {
    fail("cannot start " + program);
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Every thread of `pid` on CPU `cpu`; threads it starts later inherit the mask from the one starting them.
void pinToCpu(pid_t pid, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    if (sched_setaffinity(std::stoi(task.path().filename().string()), sizeof set, &set) != 0) {
      fail("cannot pin to CPU " + std::to_string(cpu));
    }
  }
}

void stop(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Nanoseconds on a CPU of every thread of `pid` so far, and their context switches.
struct Usage {
  double cpuNanoseconds = 0;
  long switches = 0;
};

Usage usage(pid_t pid) {
  Usage total;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    double onCpu = 0;
    std::ifstream(task.path() / "schedstat") >> onCpu;
    total.cpuNanoseconds += onCpu;
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.find("ctxt_switches:") != std::string::npos)
        total.switches += std::stol(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string nowStamp() {
  return record::timestamp(std::chrono::system_clock::now());
}

// The minimal relay: follows the rollout with inotify, reads the new bytes, and rewrites a JSON file
// (write and rename) whenever the turn starts or completes.
int relay(const std::string& rollout, const std::string& output) {
  const int notify = inotify_init1(IN_CLOEXEC);
  if (notify < 0 || inotify_add_watch(notify, rollout.c_str(), IN_MODIFY) < 0) return 1;
  const int file = open(rollout.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return 1;
  off_t offset = lseek(file, 0, SEEK_END);
  std::string status;
  std::vector<char> buffer(1 << 16);
  char events[4096];
  for (;;) {
    if (read(notify, events, sizeof events) <= 0) return 1;
    std::string found;
    for (ssize_t count; (count = pread(file, buffer.data(), buffer.size(), offset)) > 0; offset += count) {
      const std::string_view bytes(buffer.data(), static_cast<std::size_t>(count));
      // The last marker in the new bytes decides.
      const auto started = bytes.rfind("\"task_started\"");
      const auto complete = bytes.rfind("\"task_complete\"");
      if (started != std::string_view::npos || complete != std::string_view::npos) {
        found =
            (complete != std::string_view::npos && (started == std::string_view::npos || complete > started))
                ? "idle"
                : "working";
      }
    }
    if (found.empty() || found == status) continue;
    status = found;
    const std::string temporary = output + ".tmp";
    std::ofstream(temporary) << "{\n  \"status\": \"" << status << "\"\n}\n";
    rename(temporary.c_str(), output.c_str());
  }
}

// The minimal checker: follows the rollout with inotify, reads the new bytes into a buffer with the JSON
// reader's padding, and checks every complete line as glowmark does. What glowmark costs beyond it is its
// own work: following the chat's state, deciding the status, publishing it.
int checker(const std::string& rollout) {
  const int notify = inotify_init1(IN_CLOEXEC);
  if (notify < 0 || inotify_add_watch(notify, rollout.c_str(), IN_MODIFY) < 0) return 1;
  const int file = open(rollout.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return 1;
  off_t offset = lseek(file, 0, SEEK_END);
  std::vector<char> buffer((1 << 16) + glowmark::kLinePadding);
  std::string pending;
  bool skipping = false;
  char events[4096];
  for (;;) {
    if (read(notify, events, sizeof events) <= 0) return 1;
    for (ssize_t count;
         (count = pread(file, buffer.data(), buffer.size() - glowmark::kLinePadding, offset)) > 0;
         offset += count) {
      glowmark::frameLines(
          pending, skipping, std::string_view(buffer.data(), static_cast<std::size_t>(count)),
          [](std::string_view line, bool fromChunk) {
            (void)glowmark::scanRecord(
                line, fromChunk ? glowmark::LinePadding::readable : glowmark::LinePadding::absent);
          },
          [] {});
    }
  }
}

// Waits for renames into the output folder and tells which file's content says what.
class OutputWatch {
 public:
  explicit OutputWatch(const fs::path& folder)
      : folder_(folder), fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (fd_ < 0 || inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) fail("inotify");
  }
  // Waits until every named file has been rewritten with "status": `status`; the time each was seen.
  std::map<std::string, Clock::time_point> waitFor(const std::vector<std::string>& names,
                                                   const std::string& status,
                                                   std::chrono::milliseconds limit = 10s) {
    std::map<std::string, Clock::time_point> seen;
    const auto deadline = Clock::now() + limit;
    const std::string wanted = "\"status\": \"" + status + "\"";
    while (seen.size() < names.size()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) fail("no " + status + " output in time");
      pollfd poll_fd{fd_, POLLIN, 0};
      if (poll(&poll_fd, 1, static_cast<int>(left)) <= 0) continue;
      const auto at = Clock::now();
      alignas(inotify_event) char events[8192];
      for (ssize_t count; (count = read(fd_, events, sizeof events)) > 0;) {
        for (char* cursor = events; cursor < events + count;) {
          const auto* event = reinterpret_cast<inotify_event*>(cursor);
          cursor += sizeof(inotify_event) + event->len;
          if (event->len == 0) continue;
          const std::string name = event->name;
          if (std::find(names.begin(), names.end(), name) == names.end() || seen.contains(name)) continue;
          if (readFile(folder_ / name).find(wanted) != std::string::npos) seen[name] = at;
        }
      }
    }
    return seen;
  }
  // Counts rewrites of `name` that have arrived so far, without waiting.
  int drain(const std::string& name) {
    int rewrites = 0;
    alignas(inotify_event) char events[8192];
    for (ssize_t count; (count = read(fd_, events, sizeof events)) > 0;) {
      for (char* cursor = events; cursor < events + count;) {
        const auto* event = reinterpret_cast<inotify_event*>(cursor);
        cursor += sizeof(inotify_event) + event->len;
        if (event->len > 0 && name == event->name && (event->mask & IN_MOVED_TO)) ++rewrites;
      }
    }
    return rewrites;
  }

 private:
  fs::path folder_;
  int fd_;
};

double percentile(std::vector<double> samples, double fraction) {
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1))];
}

struct Options {
  std::string glowmark;
  int ballast = 300;
  int seconds = 30;
  std::vector<int> rates = {50, 1000};
  int samples = 200;
  int idleSeconds = 10;
  // Only records that leave the chat's status as it is: what a long turn streams between its start and
  // its end, so that the figures are the cost of the lines alone.
  bool steady = false;
  // "Watch Terminal Chats" on, as a user of the command-line agent has it.
  bool terminalChats = false;
  // Each line also writes a page to Codex's log database beside its other databases, as Codex does all
  // through a turn: events the watch of Codex's folder reports and the program drops.
  bool codexLogs = false;
  // Another build of the program, following the same stream in the same window (with its own evidence
  // folder): the machine's speed drifts from minute to minute, so two builds compare only side by side.
  std::string beside;
  // The CPU that glowmark, the build beside and `tail -f` share, so that their columns see one machine.
  std::optional<int> cpu;
};

Options parse(int argc, char** argv) {
  Options options;
  for (int index = 1; index < argc; ++index) {
    const std::string argument = argv[index];
    const auto value = [&](const char* prefix) -> std::optional<std::string> {
      if (argument.starts_with(prefix)) return argument.substr(std::strlen(prefix));
      return std::nullopt;
    };
    if (auto v = value("--glowmark="))
      options.glowmark = *v;
    else if (auto v = value("--ballast="))
      options.ballast = std::stoi(*v);
    else if (auto v = value("--seconds="))
      options.seconds = std::stoi(*v);
    else if (auto v = value("--samples="))
      options.samples = std::stoi(*v);
    else if (auto v = value("--idle-seconds="))
      options.idleSeconds = std::stoi(*v);
    else if (argument == "--steady")
      options.steady = true;
    else if (argument == "--terminal-chats")
      options.terminalChats = true;
    else if (argument == "--codex-logs")
      options.codexLogs = true;
    else if (auto v = value("--beside="))
      options.beside = *v;
    else if (auto v = value("--cpu="))
      options.cpu = std::stoi(*v);
    else if (auto v = value("--rates=")) {
      options.rates.clear();
      std::stringstream list(*v);
      for (std::string rate; std::getline(list, rate, ',');) options.rates.push_back(std::stoi(rate));
    } else {
      fail("unknown argument " + argument);
    }
  }
  if (options.glowmark.empty()) fail("--glowmark=PATH is required");
  return options;
}

// The generator's records, one per line, without the session_meta line, each with a line feed.
std::vector<std::string> realisticLines(bool steady) {
  const std::string text = glowmark::bench::RolloutGenerator().generate(48u << 20);
  std::vector<std::string> lines;
  std::size_t start = text.find('\n') + 1;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string_view line(text.data() + start, end - start + 1);
    if (steady && (line.find("\"task_") != std::string_view::npos ||
                   line.find("user_input") != std::string_view::npos ||
                   line.find("question") != std::string_view::npos)) {
      continue;
    }
    lines.emplace_back(line);
  }
  return lines;
}

// Writes the line with the time of now, as Codex writes it, in one call.
void appendStamped(int file, std::string line) {
  static const std::string key = R"({"timestamp":")";
  if (line.starts_with(key)) line.replace(key.size(), 24, nowStamp());
  if (write(file, line.data(), line.size()) != static_cast<ssize_t>(line.size())) fail("append");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--relay") return relay(argv[2], argv[3]);
  if (argc == 3 && std::string(argv[1]) == "--checker") return checker(argv[2]);
  const Options options = parse(argc, argv);
  const std::string self = fs::canonical("/proc/self/exe");
  // No session bus: the program runs without a tray, as it does where there is none; nothing else differs.
  unsetenv("DBUS_SESSION_BUS_ADDRESS");

  glowmark::testing::TempFolder temp;
  const fs::path home = temp.path() / "home";
  const fs::path out = temp.path() / "out";
  fs::create_directories(home);
  fs::create_directories(out);
  const std::vector<std::string> environment = {
      "HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string(),
      "XDG_DATA_HOME=" + (home / ".local/share").string(), "XDG_CACHE_HOME=" + (home / ".cache").string()};

  if (options.terminalChats) {
    fs::create_directories(home / ".config/glowmark");
    std::ofstream(home / ".config/glowmark/defaults") << "[Glowmark]\nwatchTerminalChats=true\n";
  }

  std::vector<pid_t> ballast;
  for (int index = 0; index < options.ballast; ++index) ballast.push_back(spawn("sleep", {"100000"}, {}));
  // The Codex app, recognised by its desktop file; its start is the launch that chats are counted from.
  const pid_t codexApp = spawn(
      "sleep", {"100000"}, {"GIO_LAUNCHED_DESKTOP_FILE=/usr/share/applications/com.openai.codex.desktop"});
  std::this_thread::sleep_for(20ms);

  glowmark::testing::CodexFixture codex(home);
  const fs::path rollout = codex.addThread("chat");
  codex.startTurn("chat", std::chrono::system_clock::now() + 1s);

  const pid_t program = spawn(options.glowmark, {"--evidence", (out / "glowmark").string()}, environment);
  OutputWatch watch(out);
  watch.waitFor({"glowmark.json"}, "working", 20s);
  pid_t besideProgram = -1;
  if (!options.beside.empty()) {
    const fs::path besideOut = out / "beside";
    fs::create_directories(besideOut);
    besideProgram = spawn(options.beside, {"--evidence", (besideOut / "glowmark").string()}, environment);
    OutputWatch(besideOut).waitFor({"glowmark.json"}, "working", 20s);
  }
  std::this_thread::sleep_for(500ms);  // whatever the start caused dies down
  if (options.cpu) {
    pinToCpu(program, *options.cpu);
    if (besideProgram > 0) pinToCpu(besideProgram, *options.cpu);
  }

  int processes = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    processes += std::isdigit(static_cast<unsigned char>(entry.path().filename().string()[0])) ? 1 : 0;
  }
  std::printf("glowmark: %s\nprocesses visible in /proc: %d (ballast %d)\n", options.glowmark.c_str(),
              processes, options.ballast);
  if (options.cpu)
    std::printf("glowmark, the build beside, tail -f and the checker on CPU %d\n", *options.cpu);
  std::printf("\n");

  // (a) Streaming.
  const std::vector<std::string> lines = realisticLines(options.steady);
  const int file = open(rollout.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  const int logs = options.codexLogs ? open((codex.codexFolder() / "logs_2.sqlite-wal").c_str(),
                                            O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)
                                     : -1;
  const std::string logPage(4096, 'l');
  std::printf(
      "(a) streaming %s for %d s\n                glowmark %%core   tail -f %%core   checker %%core   MB/s   "
      "evidence rewrites%s\n",
      options.steady ? "records that keep the status" : "the generator's mix", options.seconds,
      besideProgram > 0 ? "   --beside %core" : "");
  std::size_t next = 0;
  for (const int rate : options.rates) {
    const pid_t tail = spawn("tail", {"-f", "-n", "0", rollout.string()}, {});
    const pid_t check = spawn(self, {"--checker", rollout.string()}, {});
    if (options.cpu) {
      pinToCpu(tail, *options.cpu);
      pinToCpu(check, *options.cpu);
    }
    std::this_thread::sleep_for(200ms);
    watch.drain("glowmark.json");
    const Usage programBefore = usage(program), tailBefore = usage(tail), checkBefore = usage(check);
    const Usage besideBefore = besideProgram > 0 ? usage(besideProgram) : Usage{};
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(options.seconds);
    std::uint64_t bytes = 0;
    for (std::uint64_t count = 0;; ++count) {
      const auto due =
          start + std::chrono::nanoseconds(count * 1'000'000'000ull / static_cast<unsigned>(rate));
      if (due >= end) break;
      std::this_thread::sleep_until(due);
      bytes += lines[next].size();
      appendStamped(file, lines[next]);
      if (logs >= 0 && write(logs, logPage.data(), logPage.size()) < 0) fail("log write");
      next = (next + 1) % lines.size();
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count() * 1e9;
    const Usage programAfter = usage(program), tailAfter = usage(tail), checkAfter = usage(check);
    const Usage besideAfter = besideProgram > 0 ? usage(besideProgram) : Usage{};
    std::printf("  %5d lines/s   %8.2f        %8.2f        %8.2f     %6.1f   %d", rate,
                100 * (programAfter.cpuNanoseconds - programBefore.cpuNanoseconds) / wall,
                100 * (tailAfter.cpuNanoseconds - tailBefore.cpuNanoseconds) / wall,
                100 * (checkAfter.cpuNanoseconds - checkBefore.cpuNanoseconds) / wall, bytes / wall * 1e3,
                watch.drain("glowmark.json"));
    if (besideProgram > 0)
      std::printf("                %8.2f",
                  100 * (besideAfter.cpuNanoseconds - besideBefore.cpuNanoseconds) / wall);
    std::printf("\n");
    stop(tail);
    stop(check);
  }
  // The relay starts only now: streaming, it would rewrite its file in glowmark's folder at every change,
  // and the two writers would wait for each other's hold on the folder, which no user's folder sees. It
  // reads from the end of the rollout on.
  const pid_t relayProcess = spawn(self, {"--relay", rollout.string(), (out / "relay.json").string()}, {});
  std::this_thread::sleep_for(200ms);
  // Leave the chat at the end of a turn, so that (b) starts from idle.
  appendStamped(file, record::taskComplete(std::chrono::system_clock::now()) + "\n");
  watch.waitFor({"glowmark.json", "relay.json"}, "idle");

  // (b) Latency: a turn starts (not measured), then task_complete is appended.
  std::vector<double> programMs, relayMs;
  for (int sample = 0; sample < options.samples; ++sample) {
    appendStamped(file, record::taskStarted(std::chrono::system_clock::now()) + "\n");
    watch.waitFor({"glowmark.json", "relay.json"}, "working");
    std::this_thread::sleep_for(10ms);  // the PNG after the JSON, and the runs the start caused
    watch.drain("glowmark.json");
    const auto appended = Clock::now();
    appendStamped(file, record::taskComplete(std::chrono::system_clock::now()) + "\n");
    const auto seen = watch.waitFor({"glowmark.json", "relay.json"}, "idle");
    programMs.push_back(
        std::chrono::duration<double, std::milli>(seen.at("glowmark.json") - appended).count());
    relayMs.push_back(std::chrono::duration<double, std::milli>(seen.at("relay.json") - appended).count());
    std::this_thread::sleep_for(10ms);
  }
  std::printf("\n(b) append task_complete -> JSON rewritten, %d samples\n", options.samples);
  std::printf("  glowmark --evidence   p50 %6.2f ms   p99 %6.2f ms   max %6.2f ms\n",
              percentile(programMs, 0.5), percentile(programMs, 0.99), percentile(programMs, 1.0));
  std::printf("  inotify relay         p50 %6.2f ms   p99 %6.2f ms   max %6.2f ms\n",
              percentile(relayMs, 0.5), percentile(relayMs, 0.99), percentile(relayMs, 1.0));

  // (c) Idle.
  std::this_thread::sleep_for(500ms);
  const Usage idleBefore = usage(program);
  std::this_thread::sleep_for(std::chrono::seconds(options.idleSeconds));
  const Usage idleAfter = usage(program);
  std::printf("\n(c) idle for %d s: %ld context switches of glowmark's threads, %.3f ms on a CPU\n",
              options.idleSeconds, idleAfter.switches - idleBefore.switches,
              (idleAfter.cpuNanoseconds - idleBefore.cpuNanoseconds) / 1e6);

  close(file);
  stop(relayProcess);
  stop(program);
  if (besideProgram > 0) stop(besideProgram);
  stop(codexApp);
  for (const pid_t pid : ballast) kill(pid, SIGKILL);
  for (const pid_t pid : ballast) waitpid(pid, nullptr, 0);
  return 0;
}
