#pragma once

// The file-watch half of `MonitorController`: which paths it watches, and what each rollout's watch
// reported. ControllerFileWatches.cpp also defines the controller's members that arm, drop and answer
// the watches (`updateWatches`, `fileChanged`, `readAppendOnly`, `tellRolloutNews`, `vouchForRollouts`).

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "codex/Transcript.h"
#include "model/Observation.h"

namespace glowmark {

// Published alongside the results while some wanted file has no watch because the system has none left.
const Observation& watchShortageNote();

// The Codex folder and its databases: plain suffixes on the folder's own spelling, so that they match
// the paths events are reported for. The folder comes first.
std::vector<std::string> controllerDatabasePaths(const std::filesystem::path& home);

// What each watched rollout's watch reported, on one clock of its events, armings and dispatches: a run
// need not look at the path of a file that was only appended to, nor read one that did not change.
struct RolloutWatches {
  struct Record {
    std::uint64_t armedAt = 0;
    std::uint64_t vouchedAt = 0;  // dispatch of the last run that brought it up to date; 0 for none
    std::uint64_t writtenAt = 0;
    std::uint64_t doubtedAt = 0;  // events were lost
  };

  // The next time on the clock.
  std::uint64_t tick() { return ++clock; }
  // What a run dispatched now is to be told of the rollout.
  static RolloutNews newsOf(const Record& record);
  // Nothing a run read is vouched for any more: a request from outside may mean anything changed.
  void forgetVouches();

  std::unordered_map<std::string, Record> records;
  std::uint64_t clock = 0;
};

}  // namespace glowmark
