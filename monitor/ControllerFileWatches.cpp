#include "monitor/ControllerFileWatches.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string_view>
#include <vector>

#include "monitor/MonitorController.h"
#include "platform/Diagnostics.h"

namespace glowmark {

namespace fs = std::filesystem;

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

bool MonitorController::watchesFile(const std::string& path) const {
  const auto codex = folders_.find(databasePaths_.front());
  if (isDatabasePath(path)) return codex != folders_.end();
  const fs::path file(path);
  const auto folder = folders_.find(file.parent_path().string());
  return folder != folders_.end() && folder->second.rollouts.contains(file.filename().string());
}

void MonitorController::updateWatches(const std::set<std::string>& activePaths) {
  // Nothing to arm, drop or try again: the usual case, a run caused by an append.
  if (kept_.settledPaths && *kept_.settledPaths == activePaths) return;
  kept_.settledPaths.reset();
  const std::string& codexFolder = databasePaths_.front();
  // The folders wanted, each with the followed rollouts in it. A rollout's folder is a sessions day
  // folder, so thousands of chats need a few dozen watches. Newest first: day folders sort by date.
  std::map<std::string, WatchedFolder::Rollouts, std::greater<>> wanted;
  wanted[codexFolder];
  for (const std::string& path : activePaths) {
    const fs::path file(path);
    wanted[file.parent_path().string()].emplace(file.filename().string(), path);
  }
  std::erase_if(folders_, [&](const auto& entry) {
    if (wanted.contains(entry.first)) return false;
    diagnose("watch dropped (no longer followed): %s", entry.first.c_str());
    return true;
  });
  databaseWatched_ = false;
  if (!services_.files) {
    rolloutWatches_.records.clear();
    return;
  }
  bool armed = false;
  bool shortOfWatches = false;
  // A folder that cannot be watched now is tried again at every later update while it is wanted. True
  // when it failed only for want of watches.
  const auto refusedForLimit = [&](const std::string& folder) {
    WatchRefusal refusal = WatchRefusal::unwatchable;
    auto watch = services_.files->watchFolder(
        folder,
        [weak = weak_from_this(), folder](std::string_view name, FileEvents events) {
          if (auto self = weak.lock()) self->folderChanged(folder, name, events);
        },
        refusal);
    if (!watch) {
      diagnose("watch failed (%s; tried again at the next update): %s",
               refusal == WatchRefusal::limitReached ? "no watches left" : "cannot be watched",
               folder.c_str());
      return refusal == WatchRefusal::limitReached;
    }
    folders_.emplace(folder, WatchedFolder{.watch = std::move(*watch), .rollouts = {}});
    armed = true;
    diagnose("watch armed: %s", folder.c_str());
    // A change of the databases between the last query and this watch would go unseen.
    if (folder == codexFolder) kept_.databaseStale = true;
    return false;
  };
  // Codex's folder first: its databases tell of every new chat and turn, a rollout only of its own
  // chat. When the system's watches run out, a day folder's watch gives way to it.
  if (!folders_.contains(codexFolder)) {
    while (refusedForLimit(codexFolder)) {
      const auto other =
          std::ranges::find_if(folders_, [&](const auto& entry) { return entry.first != codexFolder; });
      if (other == folders_.end()) {
        shortOfWatches = true;
        break;
      }
      diagnose("watch dropped (to make room for %s): %s", codexFolder.c_str(), other->first.c_str());
      folders_.erase(other);
    }
  }
  // The newest day folders first: a live chat is most likely in one of them.
  for (const auto& [folder, rollouts] : wanted) {
    if (!folders_.contains(folder) && refusedForLimit(folder)) shortOfWatches = true;
  }
  // Each watched folder's rollouts; one newly followed gets its record now: events on it before now
  // were not taken as its own.
  bool everyFolderWatched = true;
  for (auto& [folder, rollouts] : wanted) {
    const auto watched = folders_.find(folder);
    if (watched == folders_.end()) {
      everyFolderWatched = false;
      continue;
    }
    watched->second.rollouts = std::move(rollouts);
    for (const auto& [name, path] : watched->second.rollouts) {
      if (rolloutWatches_.records.contains(path)) continue;
      rolloutWatches_.records[path] = {.armedAt = rolloutWatches_.tick()};
      armed = true;
    }
  }
  std::erase_if(rolloutWatches_.records, [&](const auto& entry) { return !watchesFile(entry.first); });
  // The folder's watch sees every database file, and a missing one appear.
  databaseWatched_ = folders_.contains(codexFolder);
  if (!armed && databaseWatched_ && everyFolderWatched) kept_.settledPaths = activePaths;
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

void MonitorController::folderChanged(const std::string& folder, std::string_view name, FileEvents events) {
  const auto found = folders_.find(folder);
  if (found == folders_.end()) return;
  const std::string& codexFolder = databasePaths_.front();
  if (name.empty()) {
    // The folder itself: moved or deleted, its watch no longer reports on its path, and any of its files
    // may be another now; lost events may have hidden any change of them.
    std::vector<std::string> rollouts;
    for (const auto& [entry, path] : found->second.rollouts) rollouts.push_back(path);
    if (events.rename || events.deleted) {
      diagnose("watch dropped (folder %s): %s", events.deleted ? "deleted" : "renamed", folder.c_str());
      folders_.erase(found);
      kept_.settledPaths.reset();
    }
    const FileEvents each{.write = events.lost, .rename = true, .lost = events.lost};
    for (const std::string& path : rollouts) noteRolloutEvents(path, each);
    if (folder == codexFolder) {
      fileChanged(folder, events);
    } else {
      dispatchLocal();
    }
    return;
  }
  if (folder == codexFolder) {
    for (std::size_t index = 1; index < databasePaths_.size(); ++index) {
      const std::string& path = databasePaths_[index];
      if (path.size() == folder.size() + 1 + name.size() && path.ends_with(name) &&
          path[folder.size()] == '/') {
        fileChanged(path, events);
        return;
      }
    }
  }
  const auto rollout = found->second.rollouts.find(name);
  if (rollout != found->second.rollouts.end()) {
    // Copied: the handling may update the watches, which replaces the folder's rollouts.
    const std::string path = rollout->second;
    fileChanged(path, events);
  } else if (folder == codexFolder && (events.rename || events.deleted)) {
    // An entry of Codex's folder came or went: the folder was written, as a Codex that starts writes it.
    fileChanged(folder, FileEvents{.write = true});
  }
  // Anything else (writes to Codex's logs, a chat not followed) is nobody's business.
}

void MonitorController::noteRolloutEvents(const std::string& path, FileEvents events) {
  const auto record = rolloutWatches_.records.find(path);
  if (record == rolloutWatches_.records.end()) return;
  if (events.write) record->second.writtenAt = rolloutWatches_.tick();
  // Another file may be at the path now (the device and inode tell), or a change went unseen: the next
  // run looks at the path.
  if (events.lost || events.rename || events.deleted) record->second.doubtedAt = rolloutWatches_.tick();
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
  noteRolloutEvents(path, events);
  if (isDatabasePath(path)) {
    kept_.databaseStale = true;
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
