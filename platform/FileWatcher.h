#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Subscription.h"

namespace glowmark {

// What happened to a watched path since the last delivery. A folder counts as written when an entry
// is created, deleted or moved in or out of it; changes inside its files do not count.
struct FileEvents {
  bool write = false;
  bool rename = false;
  bool deleted = false;
  // Events were lost before these: the path may even lead to another file now, unannounced.
  bool lost = false;

  bool any() const { return write || rename || deleted || lost; }
  FileEvents& operator|=(const FileEvents& other) {
    write = write || other.write;
    rename = rename || other.rename;
    deleted = deleted || other.deleted;
    lost = lost || other.lost;
    return *this;
  }
  bool operator==(const FileEvents&) const = default;
};

// Called on the main thread.
using FileHandler = std::function<void(FileEvents)>;

// Called on the main thread for a watched folder, once per entry that changed since the last delivery,
// with its name; an empty name is the folder itself (moved, deleted, or events lost: then any entry may
// have changed). For an entry, `write` is a write to its contents, `rename` a file that came to its
// name (created, or moved there: another file than before), `deleted` one that left it.
using FolderHandler = std::function<void(std::string_view name, FileEvents)>;

// An owned watch on one path: dropping it ends the watch. Must be dropped on the main thread.
class [[nodiscard]] FileWatch {
 public:
  explicit FileWatch(Subscription subscription) : subscription_(std::move(subscription)) {}

 private:
  Subscription subscription_;
};

// Why a path got no watch.
enum class WatchRefusal {
  unwatchable,   // nothing to watch there now: a missing file or folder, no permission
  limitReached,  // the system has no watch left to give (a limit on watches, or on its memory)
};

class FileWatcher {
 public:
  virtual ~FileWatcher() = default;
  // Nothing when the path cannot be watched; `refusal` then says why.
  [[nodiscard]] virtual std::optional<FileWatch> watch(const std::string& path, FileHandler handler,
                                                       WatchRefusal& refusal) = 0;
  [[nodiscard]] std::optional<FileWatch> watch(const std::string& path, FileHandler handler) {
    WatchRefusal refusal;
    return watch(path, std::move(handler), refusal);
  }
  // One watch for a folder and every file in it, however many there are and however often they are
  // replaced: it reports each entry's changes by name. Nothing when the folder cannot be watched.
  [[nodiscard]] virtual std::optional<FileWatch> watchFolder(const std::string& path, FolderHandler handler,
                                                             WatchRefusal& refusal) = 0;
  [[nodiscard]] std::optional<FileWatch> watchFolder(const std::string& path, FolderHandler handler) {
    WatchRefusal refusal;
    return watchFolder(path, std::move(handler), refusal);
  }
};

}  // namespace glowmark
