// The running-application listing with 500 processes, with the desktop app installed and running as its
// Linux package lays it out, and the check made for each exec event.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/desktop/XdgDesktopPrograms.h"
#include "platform/linux/workspace/ProcScan.h"
#include "platform/linux/workspace/RunningApplicationScanner.h"
#include "tests/support/FakeInstall.h"
#include "tests/support/SpawnVectors.h"
#include "tests/support/TempFolder.h"

namespace {

using namespace glowmark;

constexpr int machineProcesses = 500;

int processCount() {
  int count = 0;
  DIR* proc = ::opendir("/proc");
  while (const dirent* entry = ::readdir(proc)) count += entry->d_name[0] >= '1' && entry->d_name[0] <= '9';
  ::closedir(proc);
  return count;
}

// Sleeping processes of this user until the machine has 500 in all: a third launched for other apps
// (GIO_LAUNCHED_DESKTOP_FILE), the rest plain, as from a terminal. Each has to be looked at in full.
class Crowd {
 public:
  Crowd() {
    for (int index = processCount(); index < machineProcesses; ++index) {
      std::vector<std::string> environment;
      if (index % 3 == 0)
        environment.push_back("GIO_LAUNCHED_DESKTOP_FILE=/usr/share/applications/org.example.App" +
                              std::to_string(index) + ".desktop");
      testing::SpawnVectors spawn("sleep", {"100000"}, environment);
      const pid_t pid = ::fork();
      if (pid < 0) std::abort();
      if (pid == 0) {
        // Gone with the benchmark, however it ends.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::execvpe("sleep", spawn.argv(), spawn.envp());
        ::_exit(127);
      }
      pids_.push_back(pid);
    }
  }
  ~Crowd() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }

 private:
  std::vector<pid_t> pids_;
};

struct Machine {
  testing::TempFolder temp;
  testing::FakeInstall install{temp.path()};
  testing::FakeApp app{install.launcher()};
  Crowd crowd;
  DesktopPrograms programs = readDesktopPrograms({install.applications()}, install.searchPath());
};

std::unique_ptr<Machine> instance;

Machine& machine() {
  if (!instance) instance = std::make_unique<Machine>();
  return *instance;
}

void BM_ScanWithTheAppRunning(benchmark::State& state) {
  Machine& setup = machine();
  std::size_t listed = 0;
  for (auto _ : state) {
    auto applications =
        proc::scanRunningApplications("/proc", ::sysconf(_SC_CLK_TCK), ::getuid(), setup.programs);
    listed = applications.size();
    benchmark::DoNotOptimize(applications);
  }
  state.counters["processes"] = processCount();
  state.counters["listed"] = static_cast<double>(listed);
}
BENCHMARK(BM_ScanWithTheAppRunning)->Unit(benchmark::kMillisecond);

// The listing the monitor takes: the cgroup walk, one executable link per process, the environment
// read once per process and program, and the few candidates' own files. With the argument 1, a later
// listing where every exec of an installed program is heard and none came since (an app unit appearing,
// a process ending, an accessibility event): only processes new since the last listing have their
// executable read.
void BM_ScannerWithTheAppRunning(benchmark::State& state) {
  Machine& setup = machine();
  const bool knownProgramsHold = state.range(0) == 1;
  proc::RunningApplicationScanner scanner(::getuid());
  std::size_t listed = scanner.scan(setup.programs).size();
  for (auto _ : state) {
    auto applications = scanner.scan(setup.programs, knownProgramsHold);
    listed = applications.size();
    benchmark::DoNotOptimize(applications);
  }
  state.counters["listed"] = static_cast<double>(listed);
  state.counters["walks"] = scanner.walksCgroups();
}
BENCHMARK(BM_ScannerWithTheAppRunning)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Its first listing, which reads every process's environment (the program's start, or the probe).
void BM_ScannerFirstListing(benchmark::State& state) {
  Machine& setup = machine();
  for (auto _ : state) {
    proc::RunningApplicationScanner scanner(::getuid());
    benchmark::DoNotOptimize(scanner.scan(setup.programs));
  }
}
BENCHMARK(BM_ScannerFirstListing)->Unit(benchmark::kMillisecond);

// Calls `visit` with /proc's descriptor and the name of each process's entry.
template <typename Visit>
void forEachProcessEntry(Visit visit) {
  DIR* proc = ::opendir("/proc");
  while (const dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    visit(::dirfd(proc), std::string(entry->d_name));
  }
  ::closedir(proc);
}

// The floor of any scan on this machine: opening, reading and closing one file of every process.
void BM_FloorOneFilePerProcess(benchmark::State& state) {
  machine();
  char buffer[4096];
  for (auto _ : state) {
    forEachProcessEntry([&](int proc, const std::string& pid) {
      const int fd = ::openat(proc, (pid + "/stat").c_str(), O_RDONLY);
      if (fd < 0) return;
      benchmark::DoNotOptimize(::read(fd, buffer, sizeof buffer));
      ::close(fd);
    });
  }
}
BENCHMARK(BM_FloorOneFilePerProcess)->Unit(benchmark::kMillisecond);

// The floor of a listing that looks at every process at all: listing /proc and reading one link of each.
void BM_FloorOneLinkPerProcess(benchmark::State& state) {
  machine();
  char target[4096];
  for (auto _ : state) {
    forEachProcessEntry([&](int proc, const std::string& pid) {
      benchmark::DoNotOptimize(::readlinkat(proc, (pid + "/exe").c_str(), target, sizeof target));
    });
  }
}
BENCHMARK(BM_FloorOneLinkPerProcess)->Unit(benchmark::kMillisecond);

// What one exec event costs the main loop: an unrelated process of this user, then the app itself.
void BM_ExecCheck(benchmark::State& state) {
  Machine& setup = machine();
  const pid_t pid = state.range(0) == 0 ? ::getppid() : setup.app.pid();
  for (auto _ : state) {
    benchmark::DoNotOptimize(proc::isMonitoredTopProcess("/proc", pid, ::getuid(), setup.programs));
  }
}
BENCHMARK(BM_ExecCheck)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  instance.reset();  // kills the crowd and the app
}
