#pragma once

// The file-watch half of `MonitorController`: which folders it watches, and what each rollout's
// folder reported of it. ControllerFileWatches.cpp also defines the controller's members that arm, drop
// and answer the watches (`updateWatches`, `folderChanged`, `fileChanged`, `readAppendOnly`,
// `tellRolloutNews`, `vouchForRollouts`).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "codex/Transcript.h"
#include "model/Observation.h"
#include "platform/FileWatcher.h"

namespace glowmark {

// Published alongside the results while some wanted file has no watch because the system has none left.
const Observation& watchShortageNote();

// The Codex folder and its databases: plain suffixes on the folder's own spelling, so that they match
// the paths events are reported for. The folder comes first.
std::vector<std::string> controllerDatabasePaths(const std::filesystem::path& home);

// One watch on a folder serves every file in it: Codex's folder for its databases, a sessions day
// folder for the followed rollouts in it, so that a few watches cover thousands of chats and a replaced
// file needs no new watch.
struct WatchedFolder {
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };
  // The followed rollouts in the folder: each file's name, and its path as the run named it.
  using Rollouts = std::unordered_map<std::string, std::string, NameHash, std::equal_to<>>;

  FileWatch watch;
  Rollouts rollouts;
};

// What each watched rollout's folder reported, on one clock of its events, armings and dispatches: a run
// need not look at the path of a file that was only appended to, nor read one that did not change.
struct RolloutWatches {
  struct Record {
    std::uint64_t armedAt = 0;
    std::uint64_t vouchedAt = 0;  // dispatch of the last run that brought it up to date; 0 for none
    std::uint64_t writtenAt = 0;
    std::uint64_t doubtedAt = 0;  // events were lost, or another file may be at its path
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
