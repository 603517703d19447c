#include "monitor/MonitorController.h"
#include "platform/Diagnostics.h"

namespace glowmark {

std::set<std::string> MonitorController::wantedPaths(const std::set<std::string>& activePaths) const {
  std::set<std::string> wanted = activePaths;
  // Plain suffixes on the folder's own spelling, so that the keys match what events are reported for.
  const std::string folder = monitor_->home().string();
  for (const char* suffix : {"", "/state_5.sqlite", "/state_5.sqlite-wal", "/thread_history_1.sqlite",
                             "/thread_history_1.sqlite-wal"}) {
    wanted.insert(folder + suffix);
  }
  return wanted;
}

void MonitorController::updateWatches(const std::set<std::string>& activePaths) {
  const std::set<std::string> wanted = wantedPaths(activePaths);
  std::erase_if(watches_, [&](const auto& entry) {
    if (wanted.contains(entry.first)) return false;
    diagnose("watch dropped (no longer followed): %s", entry.first.c_str());
    return true;
  });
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
      diagnose("watch armed: %s", path.c_str());
    } else {
      diagnose("watch failed (tried again at the next update): %s", path.c_str());
    }
  }
  // A new watch only sees writes from now on; one that landed after the run read this file and before
  // the watch existed would otherwise go unnoticed until some unrelated event. One more run closes that
  // gap, and it ends the series because it arms nothing new.
  if (armed) requestLocal();
}

void MonitorController::fileChanged(const std::string& path, FileEvents events) {
  // The watch follows the file, not the path: after a rename or delete it would report on a file
  // that is no longer there. Dropping it lets the next update watch whatever is at the path then.
  if ((events.rename || events.deleted) && watches_.erase(path) != 0) {
    diagnose("watch dropped (file %s): %s", events.deleted ? "deleted" : "renamed", path.c_str());
  }
  requestLocal();
}

}  // namespace glowmark
