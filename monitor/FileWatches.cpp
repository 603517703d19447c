#include "monitor/MonitorController.h"

#include <filesystem>
#include <system_error>

namespace glowmark {

namespace {

constexpr const char* databaseSuffixes[] = {"", "/state_5.sqlite", "/state_5.sqlite-wal",
                                            "/thread_history_1.sqlite", "/thread_history_1.sqlite-wal"};

}  // namespace

bool MonitorController::isDatabasePath(const std::string& path) const {
  const std::string folder = monitor_->home().string();
  for (const char* suffix : databaseSuffixes) {
    if (path == folder + suffix) return true;
  }
  return false;
}

std::set<std::string> MonitorController::wantedPaths(const std::set<std::string>& activePaths) const {
  std::set<std::string> wanted = activePaths;
  // Plain suffixes on the folder's own spelling, so that the keys match what events are reported for.
  const std::string folder = monitor_->home().string();
  for (const char* suffix : databaseSuffixes) wanted.insert(folder + suffix);
  return wanted;
}

void MonitorController::updateWatches(const std::set<std::string>& activePaths) {
  const std::set<std::string> wanted = wantedPaths(activePaths);
  std::erase_if(watches_, [&](const auto& entry) { return !wanted.contains(entry.first); });
  databaseWatched_ = false;
  if (!services_.files) return;
  bool armed = false;
  for (const std::string& path : wanted) {
    if (watches_.contains(path)) continue;
    auto watch = services_.files->watch(path, [weak = weak_from_this(), path](FileEvents events) {
      if (auto self = weak.lock()) self->fileChanged(path, events);
    });
    // A path that cannot be watched now is tried again at every later update while it is wanted.
    if (watch) {
      watches_.emplace(path, std::move(*watch));
      armed = true;
      // A change between the last query and this watch would go unseen.
      if (isDatabasePath(path)) databaseStale_ = true;
    }
  }
  // The folder's watch sees a missing database file appear; a file that is there but cannot be watched
  // leaves its changes unseen, and then every run asks the databases.
  const std::string folder = monitor_->home().string();
  databaseWatched_ = watches_.contains(folder);
  for (const char* suffix : databaseSuffixes) {
    const std::string path = folder + suffix;
    std::error_code missing;
    if (databaseWatched_ && !watches_.contains(path) && std::filesystem::exists(path, missing)) {
      databaseWatched_ = false;
    }
  }
  // A new watch only sees writes from now on; one that landed after the run read this file and before
  // the watch existed would otherwise go unnoticed until some unrelated event. One more run closes that
  // gap, and it ends the series because it arms nothing new.
  if (armed) dispatchLocal();
}

void MonitorController::fileChanged(const std::string& path, FileEvents events) {
  // The watch follows the file, not the path: after a rename or delete it would report on a file
  // that is no longer there. Dropping it lets the next update watch whatever is at the path then.
  if (events.rename || events.deleted) watches_.erase(path);
  if (isDatabasePath(path)) {
    databaseStale_ = true;
    // Where launches are not all reported, a Codex app that starts is seen first by its databases.
    if ((!services_.workspace || !services_.workspace->reportsEveryChange()) && keptSnapshots_) {
      doubtedSnapshots_ = std::move(keptSnapshots_);
      keptSnapshots_.reset();
    }
  }
  // Appends to a followed rollout change neither the apps nor the databases' answer.
  dispatchLocal();
}

}  // namespace glowmark
