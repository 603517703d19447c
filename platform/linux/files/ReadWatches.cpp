#include "platform/linux/files/ReadWatches.h"

#include <system_error>

namespace glowmark {

namespace {

bool missing(const std::filesystem::path& path) {
  std::error_code error;
  // Anything but "not there" (no permission, a loop) is a dependency that cannot be watched.
  return !std::filesystem::exists(path, error) && !error;
}

}  // namespace

ReadWatches::ReadWatches(std::shared_ptr<FileWatcher> watcher) : watcher_(std::move(watcher)) {}

void ReadWatches::restart() {
  watches_.clear();
  current_ = watcher_ != nullptr;
}

bool ReadWatches::add(const std::filesystem::path& path) {
  if (!watcher_) return false;
  // The watches belong to this object, so their handlers may use `this`.
  std::optional<FileWatch> watch = watcher_->watch(path.string(), [this](FileEvents) { current_ = false; });
  if (!watch) return false;
  watches_.push_back(std::move(*watch));
  return true;
}

void ReadWatches::watchFolder(const std::filesystem::path& folder) {
  if (!current_ || add(folder)) return;
  const std::filesystem::path parent = folder.parent_path();
  if (missing(folder) && parent != folder && add(parent)) return;
  current_ = false;
}

bool ReadWatches::watchFile(const std::filesystem::path& file) {
  if (!current_) return false;
  if (add(file)) return true;
  if (!missing(file)) current_ = false;
  return false;
}

}  // namespace glowmark
