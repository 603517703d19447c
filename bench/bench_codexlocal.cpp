// Local evaluation costs: the steady state with many followed rollouts, catching up one big rollout,
// and what a monitor following many rollouts keeps in memory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <fstream>
#include <memory>

#include "codex/SourceMonitor.h"
#include "codex/StateDatabase.h"
#include "tests/support/CodexFixture.h"
#include "tests/support/TempFolder.h"

namespace glowmark {
namespace {

namespace record = testing::codexRecord;

const Date launch = record::date("2026-12-16T22:00:00.000Z");

Date later(int seconds) {
  return launch + std::chrono::seconds(seconds);
}

// 1,000 desktop chats, each with a finished turn since the launch, as Codex leaves them.
struct ThousandChats {
  testing::TempFolder home;
  testing::CodexFixture codex{home.path()};
  ThousandChats() {
    for (int i = 0; i < 1000; ++i) {
      std::string id = "019b2a00-0000-7000-8000-" + std::to_string(100000000000 + i);
      codex.addThread(id, {.created = later(i % 60)});
      codex.startTurn(id, later(60 + i % 60));
      codex.completeTurn(id, later(120 + i % 60));
    }
  }
};

std::size_t heapInUse() {
  return mallinfo2().uordblks;
}

// Resident-set figures from /proc; the peak can be reset so earlier benchmarks do not mask growth.
long residentKiB(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  }
  return -1;
}

void resetPeakResident() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

void BM_LocalEvaluationThousandRolloutsNoNewBytes(benchmark::State& state) {
  ThousandChats chats;
  SourceMonitor monitor(chats.codex.codexFolder());
  auto first = monitor.localObservation(launch).observation;
  if (monitor.activePaths().size() != 1000 || first.incomplete) state.SkipWithError("fixture not followed");
  for (auto _ : state) {
    auto observation = monitor.localObservation(launch);
    benchmark::DoNotOptimize(observation);
  }
}
BENCHMARK(BM_LocalEvaluationThousandRolloutsNoNewBytes)->Unit(benchmark::kMillisecond);

// The floor under the evaluation on this machine: the open, fstat and close that each followed rollout
// needs at least, for the same 1,000 files, with nothing else.
void BM_FloorOpenFstatCloseThousandRollouts(benchmark::State& state) {
  ThousandChats chats;
  std::vector<std::string> paths;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(chats.codex.codexFolder() / "sessions")) {
    if (entry.is_regular_file()) paths.push_back(entry.path().string());
  }
  for (auto _ : state) {
    for (const auto& path : paths) {
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat status {};
      ::fstat(fd, &status);
      ::close(fd);
    }
  }
}
BENCHMARK(BM_FloorOpenFstatCloseThousandRollouts)->Unit(benchmark::kMillisecond);

// The database part of the evaluation alone: open, attach, query, close.
void BM_StateQueryThousandRollouts(benchmark::State& state) {
  ThousandChats chats;
  for (auto _ : state) {
    std::size_t rows = 0;
    readActiveRollouts(chats.codex.codexFolder(), launch, [&](const std::string&, std::int64_t) { ++rows; });
    if (rows != 1000) state.SkipWithError("rows missing");
  }
}
BENCHMARK(BM_StateQueryThousandRollouts)->Unit(benchmark::kMillisecond);

// Fresh against kept: the query on a connection opened, attached and closed each time (what the program
// does) beside the same query on one read-only connection kept open with its statement prepared. Argument:
// the number of chats.
struct Chats {
  testing::TempFolder home;
  testing::CodexFixture codex{home.path()};
  explicit Chats(int count) {
    for (int i = 0; i < count; ++i) {
      const std::string id = "chat-" + std::to_string(i);
      codex.addThread(id, {.created = later(1)});
      codex.startTurn(id, later(60));
    }
  }
};

void BM_StateQueryFreshConnection(benchmark::State& state) {
  Chats chats(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::int64_t rows = 0;
    readActiveRollouts(chats.codex.codexFolder(), launch, [&](const std::string&, std::int64_t) { ++rows; });
    if (rows != state.range(0)) state.SkipWithError("rows missing");
  }
}
BENCHMARK(BM_StateQueryFreshConnection)->Arg(1)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_StateQueryKeptConnection(benchmark::State& state) {
  Chats chats(static_cast<int>(state.range(0)));
  sqlite3* db = nullptr;
  sqlite3_open_v2((chats.codex.codexFolder() / "state_5.sqlite").c_str(), &db,
                  SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  const std::string attach = "ATTACH DATABASE '" +
                             readOnlyFileUri(chats.codex.codexFolder() / "thread_history_1.sqlite") +
                             "' AS history";
  sqlite3_exec(db, attach.c_str(), nullptr, nullptr, nullptr);
  sqlite3_stmt* query = nullptr;
  sqlite3_prepare_v2(db, std::string(activeRolloutsQuery).c_str(), -1, &query, nullptr);
  for (auto _ : state) {
    sqlite3_reset(query);
    sqlite3_bind_int64(query, 1, thresholdSeconds(launch));
    std::int64_t rows = 0;
    while (sqlite3_step(query) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_text(query, 0));
      ++rows;
    }
    if (rows != state.range(0)) state.SkipWithError("rows missing");
  }
  sqlite3_finalize(query);
  sqlite3_close(db);
}
BENCHMARK(BM_StateQueryKeptConnection)->Arg(1)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_MonitorMemoryFollowingThousandRollouts(benchmark::State& state) {
  ThousandChats chats;
  for (auto _ : state) {
    auto heapBefore = heapInUse();
    auto monitor = std::make_unique<SourceMonitor>(chats.codex.codexFolder());
    monitor->localObservation(launch);
    state.counters["heap_KiB"] = static_cast<double>(heapInUse() - heapBefore) / 1024.0;
    state.counters["rollouts"] = static_cast<double>(monitor->transcripts().size());
    benchmark::DoNotOptimize(monitor);
  }
}
BENCHMARK(BM_MonitorMemoryFollowingThousandRollouts)->Unit(benchmark::kMillisecond)->Iterations(3);

// A long chat: a 22 KB first line, then turns with tool lists, calls, outputs and messages, to 100 MB.
void writeLongRollout(const std::filesystem::path& path, std::size_t size) {
  std::ofstream out(path, std::ios::binary);
  std::size_t written = 0;
  auto line = [&](const std::string& text) {
    out << text << '\n';
    written += text.size() + 1;
  };
  line(record::sessionMeta("019b2a00-long", launch));
  const std::string tools = record::message(launch, "developer", std::string(55'000, 't'));
  const std::string output(4'000, 'o');
  for (int turn = 0; written < size; ++turn) {
    Date at = later(turn);
    line(record::taskStarted(at));
    line(record::message(at, "user", "Run the tests and fix what fails"));
    line(tools);
    for (int call = 0; call < 8; ++call) {
      std::string id = "call_" + std::to_string(turn) + "_" + std::to_string(call);
      line(record::functionCall(at, "shell", id, R"({"command":["bash","-lc","ctest -j8"]})"));
      line(record::functionCallOutput(at, id, output));
      line(record::tokenCount(at));
    }
    line(record::message(at, "assistant", "All tests pass."));
    line(record::taskComplete(at));
  }
}

void BM_CatchUpHundredMegabyteRollout(benchmark::State& state) {
  testing::TempFolder folder;
  auto path = folder.path() / "rollout.jsonl";
  writeLongRollout(path, 100u << 20);
  const auto size = std::filesystem::file_size(path);
  // The peak resident size over the first catch-up, against the size before it, shows whether memory
  // follows the file.
  resetPeakResident();
  auto residentBefore = residentKiB("VmRSS:");
  {
    // Also warms the page cache, so the figure is about reading, splitting and interpreting.
    SourceMonitor warm(folder.path());
    warm.refreshTranscript(path.string(), 0);
  }
  for (auto _ : state) {
    SourceMonitor monitor(folder.path());
    auto transcript = monitor.refreshTranscript(path.string(), 0);
    if (!transcript || transcript->offset != size || transcript->lifecycle.parseFailed) {
      state.SkipWithError("rollout not read cleanly");
    }
    benchmark::DoNotOptimize(transcript);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["peak_rss_growth_KiB"] = static_cast<double>(residentKiB("VmHWM:") - residentBefore);
  state.counters["rss_before_KiB"] = static_cast<double>(residentBefore);
}
BENCHMARK(BM_CatchUpHundredMegabyteRollout)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace glowmark

BENCHMARK_MAIN();
