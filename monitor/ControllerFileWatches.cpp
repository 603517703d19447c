#include "monitor/ControllerFileWatches.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "monitor/MonitorController.h"
#include "platform/Diagnostics.h"

namespace glowmark {

const Observation& watchShortageNote() {
  static const Observation note = [] {
    Observation made;
    made.activity = Activity::unavailable;
    made.detail = "Codex: not every file is watched, because the system's limit on file watches is reached.";
    made.supplemental = true;
    return made;
  }();
  return note;
}

std::vector<std::string> controllerDatabasePaths(const std::filesystem::path& home) {
  const std::string folder = home.string();
  std::vector<std::string> paths;
  for (const char* suffix : {"", "/state_5.sqlite", "/state_5.sqlite-wal", "/thread_history_1.sqlite",
                             "/thread_history_1.sqlite-wal"}) {
    paths.push_back(folder + suffix);
  }
  return paths;
}

RolloutNews RolloutWatches::newsOf(const Record& record) {
  if (record.vouchedAt == 0 || record.doubtedAt >= record.vouchedAt) return RolloutNews::unknown;
  return record.writtenAt > record.vouchedAt ? RolloutNews::appended : RolloutNews::quiet;
}

void RolloutWatches::forgetVouches() {
  for (auto& [path, record] : records) record.vouchedAt = 0;
}

bool MonitorController::isDatabasePath(const std::string& path) const {
  return std::ranges::find(databasePaths_, path) != databasePaths_.end();
}

void MonitorController::updateWatches(const std::set<std::string>& activePaths) {
  // Nothing to arm, drop or try again: the usual case, a run caused by an append.
  if (kept_.settledPaths && *kept_.settledPaths == activePaths) return;
  kept_.settledPaths.reset();
  const std::vector<std::string>& fixed = databasePaths_;
  std::erase_if(watches_, [&](const auto& entry) {
    if (activePaths.contains(entry.first) || isDatabasePath(entry.first)) return false;
    diagnose("watch dropped (no longer followed): %s", entry.first.c_str());
    return true;
  });
  databaseWatched_ = false;
  if (!services_.files) return;
  bool armed = false;
  bool shortOfWatches = false;
  // A path that cannot be watched now is tried again at every later update while it is wanted. True when
  // it failed only for want of watches.
  const auto refusedForLimit = [&](const std::string& path) {
    WatchRefusal refusal = WatchRefusal::unwatchable;
    auto watch = services_.files->watch(
        path,
        [weak = weak_from_this(), path](FileEvents events) {
          if (auto self = weak.lock()) self->fileChanged(path, events);
        },
        refusal);
    if (!watch) {
      diagnose("watch failed (%s; tried again at the next update): %s",
               refusal == WatchRefusal::limitReached ? "no watches left" : "cannot be watched", path.c_str());
      return refusal == WatchRefusal::limitReached;
    }
    watches_.emplace(path, std::move(*watch));
    if (!isDatabasePath(path)) rolloutWatches_.records[path] = {.armedAt = rolloutWatches_.tick()};
    armed = true;
    diagnose("watch armed: %s", path.c_str());
    // A change of the databases between the last query and this watch would go unseen.
    if (isDatabasePath(path)) kept_.databaseStale = true;
    return false;
  };
  // The folder and the databases first: they tell of every new chat and turn, a rollout only of its own
  // chat. When the system's watches run out, a rollout's watch gives way to them.
  for (const std::string& path : fixed) {
    if (watches_.contains(path)) continue;
    while (refusedForLimit(path)) {
      const auto rollout =
          std::ranges::find_if(watches_, [&](const auto& entry) { return !isDatabasePath(entry.first); });
      if (rollout == watches_.end()) {
        shortOfWatches = true;
        break;
      }
      diagnose("watch dropped (to make room for %s): %s", path.c_str(), rollout->first.c_str());
      watches_.erase(rollout);
    }
  }
  for (const std::string& path : activePaths) {
    if (!watches_.contains(path) && !isDatabasePath(path) && refusedForLimit(path)) shortOfWatches = true;
  }
  std::erase_if(rolloutWatches_.records, [&](const auto& entry) { return !watches_.contains(entry.first); });
  // The folder's watch sees a missing database file appear; a file that is there but cannot be watched
  // leaves its changes unseen, and then every run asks the databases.
  databaseWatched_ = watches_.contains(fixed.front());
  for (const std::string& path : fixed) {
    std::error_code missing;
    if (databaseWatched_ && !watches_.contains(path) && std::filesystem::exists(path, missing)) {
      databaseWatched_ = false;
    }
  }
  if (!armed && databaseWatched_ &&
      std::ranges::all_of(activePaths, [&](const std::string& path) { return watches_.contains(path); })) {
    kept_.settledPaths = activePaths;
  }
  // Events on unwatched files go unseen: the published status must not look complete.
  if (shortOfWatches != watchesShort_) {
    watchesShort_ = shortOfWatches;
    publish();
  }
  // A new watch only sees writes from now on; one that landed after the run read this file and before
  // the watch existed would otherwise go unnoticed until some unrelated event. One more run closes that
  // gap, and it ends the series because it arms nothing new.
  if (armed) dispatchLocal();
}

std::uint64_t MonitorController::tellRolloutNews() {
  const std::uint64_t dispatchedAt = rolloutWatches_.tick();
  monitor_->forgetRolloutNewsUnless(
      [&](const std::string& path) { return rolloutWatches_.records.contains(path); });
  for (const auto& [path, record] : rolloutWatches_.records) {
    monitor_->tellRolloutNews(path, RolloutWatches::newsOf(record));
  }
  return dispatchedAt;
}

void MonitorController::vouchForRollouts(std::uint64_t dispatchedAt, const std::set<std::string>& readPaths) {
  // An event after the dispatch has a later time, so it is never taken as read. A watch armed after it
  // may have missed a change the run did not see.
  for (const std::string& path : readPaths) {
    const auto record = rolloutWatches_.records.find(path);
    if (record != rolloutWatches_.records.end() && record->second.armedAt < dispatchedAt) {
      record->second.vouchedAt = dispatchedAt;
    }
  }
}

void MonitorController::fileChanged(const std::string& path, FileEvents events) {
  // The watch follows the file, not the path: after a rename or delete it would report on a file
  // that is no longer there. Dropping it lets the next update watch whatever is at the path then.
  if ((events.rename || events.deleted) && watches_.erase(path) != 0) {
    kept_.settledPaths.reset();
    diagnose("watch dropped (file %s): %s", events.deleted ? "deleted" : "renamed", path.c_str());
  }
  if (const auto record = rolloutWatches_.records.find(path); record != rolloutWatches_.records.end()) {
    if (!watches_.contains(path)) {
      rolloutWatches_.records.erase(record);
    } else {
      if (events.write) record->second.writtenAt = rolloutWatches_.tick();
      if (events.lost) record->second.doubtedAt = rolloutWatches_.tick();
    }
  }
  if (isDatabasePath(path)) {
    kept_.databaseStale = true;
    // It may tell of a database file that appeared, which the next update watches.
    kept_.settledPaths.reset();
    // Where launches are not all reported, a Codex app that starts is seen first by its databases.
    if ((!services_.workspace || !services_.workspace->reportsEveryChange()) && kept_.listing) {
      kept_.doubtedListing = std::move(kept_.listing);
      kept_.listing.reset();
    }
  }
  // Appends to a followed rollout change neither the apps nor the databases' answer.
  if (readAppendOnly(path)) return;
  dispatchLocal();
}

bool MonitorController::readAppendOnly(const std::string& path) {
  if (!kept_.runSettled || localRuns_.running || !kept_.settledPaths || watchesShort_ ||
      !databaseUnchanged() || !kept_.listing) {
    return false;
  }
  const auto record = rolloutWatches_.records.find(path);
  if (record == rolloutWatches_.records.end()) return false;
  RolloutWatches::Record& watch = record->second;
  // Only written to since a run brought it up to date with its watch in place.
  if (RolloutWatches::newsOf(watch) != RolloutNews::appended) return false;
  // A write that lands during the read is an event with a later time, so it is read in turn.
  const std::uint64_t readAt = rolloutWatches_.tick();
  if (!monitor_->readAppendedKeepingState(path)) return false;
  watch.vouchedAt = readAt;
  return true;
}

}  // namespace glowmark
