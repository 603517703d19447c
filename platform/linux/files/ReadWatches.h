#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "platform/FileWatcher.h"

namespace glowmark {

// Whether what was last read from some files may have changed since, told by file events, so that a value
// read from them can be kept rather than read again on every use. Before each read the owner calls
// restart() and names what the read depends on; the watches are placed before the read, so a change
// during the read shows too. Any event on them, or a dependency that cannot be watched, means the next
// use reads again. Without a watcher nothing is ever kept. Main thread only: that is where events arrive.
class ReadWatches {
 public:
  explicit ReadWatches(std::shared_ptr<FileWatcher> watcher);
  ReadWatches(const ReadWatches&) = delete;
  ReadWatches& operator=(const ReadWatches&) = delete;

  // Whether the value read since the last restart() still holds.
  bool current() const { return current_; }

  // Drops the watches of the last read; the next read counts as current until told otherwise.
  void restart();
  // Entries created, removed or renamed in `folder`, and the folder's own removal. A missing folder is
  // watched through its parent, where it would appear.
  void watchFolder(const std::filesystem::path& folder);
  // Writes to `file` in place, and its removal or replacement. A missing file needs no watch as long as
  // its folder has one, which reports the file appearing. True when the file now has a watch.
  bool watchFile(const std::filesystem::path& file);
  // The read depends on something no watch reports (or the owner changed the files itself): the next use
  // reads again.
  void invalidate() { current_ = false; }

 private:
  bool add(const std::filesystem::path& path);

  std::shared_ptr<FileWatcher> watcher_;
  std::vector<FileWatch> watches_;
  bool current_ = false;
};

}  // namespace glowmark
