#include <glib-unix.h>
#include <glib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/Diagnostics.h"
#include "platform/FileWatcher.h"
#include "platform/linux/files/InotifyFileWatcher.h"
#include "platform/linux/handles/FileDescriptor.h"
#include "platform/linux/handles/GioHandles.h"

namespace glowmark {
namespace {

// Self events for files and folders, and the entry events that make a folder "written". IN_MODIFY on a
// folder reports writes inside its files (SQLite's own shared-memory file, touched by every reader);
// those are filtered out below, because they must not count as a change of the folder.
// IN_ATTRIB is there for one fact: the kernel reports IN_DELETE_SELF only once the last descriptor of the
// file is closed, so a file deleted or replaced while its writer still holds it open shows only as a
// change of its link count.
constexpr std::uint32_t watchMask = IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                    IN_MOVE_SELF | IN_DELETE_SELF | IN_ATTRIB;

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identityOf(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino};
}

FileEvents eventsOf(const inotify_event& event) {
  FileEvents events;
  if (event.len > 0) {
    events.write = (event.mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) != 0;
  } else {
    events.write = (event.mask & IN_MODIFY) != 0;
    events.rename = (event.mask & IN_MOVE_SELF) != 0;
    events.deleted = (event.mask & (IN_DELETE_SELF | IN_IGNORED | IN_UNMOUNT)) != 0;
  }
  return events;
}

// What an entry event of a watched folder means for the entry it names.
FileEvents entryEventsOf(std::uint32_t mask) {
  return {.write = (mask & IN_MODIFY) != 0,
          .rename = (mask & (IN_CREATE | IN_MOVED_TO)) != 0,
          .deleted = (mask & (IN_DELETE | IN_MOVED_FROM)) != 0};
}

// Lives on the main thread only. Every path's registration is kept apart, because the kernel gives two
// paths of one file the same watch descriptor: the kernel watch goes only when its last path goes.
// All watches share one mask, so re-adding an inode (which replaces its mask without IN_MASK_ADD)
// changes nothing for the paths already there.
class Inotify final : public FileWatcher, public std::enable_shared_from_this<Inotify> {
 public:
  explicit Inotify(FileDescriptor fd)
      : fd_(std::move(fd)), source_(g_unix_fd_source_new(fd_.get(), G_IO_IN)) {
    // The source belongs to this object and is destroyed with it, so the raw pointer stays valid.
    g_source_set_callback(source_.get(), G_SOURCE_FUNC(onReadable), this, nullptr);
    // GLib takes a source's descriptor out of its poll set while dispatching it and puts it back after,
    // waking its own loop for each: two writes and a spurious pass per event, for every appended line.
    // Nothing here runs a nested main loop, so the source is never dispatched inside itself anyway.
    g_source_set_can_recurse(source_.get(), TRUE);
    g_source_attach(source_.get(), g_main_context_default());
  }

  ~Inotify() override {
    // The source goes before the descriptor it polls.
    source_.reset();
  }

  using FileWatcher::watch;
  using FileWatcher::watchFolder;
  std::optional<FileWatch> watch(const std::string& path, FileHandler handler,
                                 WatchRefusal& refusal) override {
    return add(path, std::make_shared<const FileHandler>(std::move(handler)), nullptr, refusal);
  }

  std::optional<FileWatch> watchFolder(const std::string& path, FolderHandler handler,
                                       WatchRefusal& refusal) override {
    return add(path, nullptr, std::make_shared<const FolderHandler>(std::move(handler)), refusal);
  }

 private:
  std::optional<FileWatch> add(const std::string& path, std::shared_ptr<const FileHandler> handler,
                               std::shared_ptr<const FolderHandler> folderHandler, WatchRefusal& refusal) {
    const int descriptor = inotify_add_watch(fd_.get(), path.c_str(), watchMask);
    if (descriptor < 0) {
      // ENOSPC: the user's watches are used up (fs.inotify.max_user_watches); ENOMEM: the kernel's memory.
      refusal = errno == ENOSPC || errno == ENOMEM ? WatchRefusal::limitReached : WatchRefusal::unwatchable;
      return std::nullopt;
    }
    const std::uint64_t id = nextId_++;
    registrations_.emplace(
        id, Registration{descriptor, std::move(handler), std::move(folderHandler), path, identityOf(path)});
    byDescriptor_[descriptor].push_back(id);
    return FileWatch(Subscription([weak = weak_from_this(), id] {
      if (auto self = weak.lock()) self->cancel(id);
    }));
  }

  static gboolean onReadable(gint, GIOCondition, gpointer self) {
    static_cast<Inotify*>(self)->drain();
    return G_SOURCE_CONTINUE;
  }

  struct Registration {
    int descriptor;  // -1 once the kernel has dropped the watch
    // Shared, so that a handler outlives its registration when it drops it, without a copy per event.
    // One of the two is set: a folder's handler hears of its entries by name.
    std::shared_ptr<const FileHandler> handler;
    std::shared_ptr<const FolderHandler> folderHandler;
    std::string path;
    std::optional<FileIdentity> identity;  // the file the watch was put on
  };

  // An attribute change of the watched object itself counts only when the path no longer leads to it.
  bool goneFromItsPath(const Registration& registration) const {
    return !registration.identity || identityOf(registration.path) != registration.identity;
  }

  void cancel(std::uint64_t id) {
    const auto found = registrations_.find(id);
    if (found == registrations_.end()) return;
    detach(id, found->second.descriptor);
    registrations_.erase(found);
  }

  // Takes the registration off its kernel watch, which goes when its last registration goes.
  void detach(std::uint64_t id, int descriptor) {
    if (descriptor < 0) return;
    const auto found = byDescriptor_.find(descriptor);
    if (found == byDescriptor_.end()) return;
    std::erase(found->second, id);
    if (found->second.empty()) {
      byDescriptor_.erase(found);
      inotify_rm_watch(fd_.get(), descriptor);
    }
  }

  // After lost events a rename or delete may have gone unseen, leaving a registration on a file that is no
  // longer at its path (or on a kernel watch that is gone): put each such registration on what is at the
  // path now. One with nothing there, or no watch left for it, is reported deleted, so its owner drops it
  // and watches the path again when it can.
  void rearmReplaced(std::map<std::uint64_t, FileEvents>& pending) {
    for (auto& [id, registration] : registrations_) {
      const auto now = identityOf(registration.path);
      if (registration.descriptor >= 0 && now && now == registration.identity) continue;
      detach(id, std::exchange(registration.descriptor, -1));
      const int descriptor = now ? inotify_add_watch(fd_.get(), registration.path.c_str(), watchMask) : -1;
      if (descriptor < 0) {
        pending[id].deleted = true;
        continue;
      }
      registration.descriptor = descriptor;
      registration.identity = identityOf(registration.path);
      byDescriptor_[descriptor].push_back(id);
    }
  }

  void drain() {
    // A handler may drop the last reference to this watcher.
    const auto keep = shared_from_this();
    std::map<std::uint64_t, FileEvents> pending;  // by registration order
    bool overflow = false;
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
      const ssize_t length = read(fd_.get(), buffer, sizeof buffer);
      if (length < 0 && errno == EINTR) continue;
      if (length <= 0) break;
      // Room left for the longest event means the queue was emptied: events that come later make the
      // descriptor readable again, so asking once more would only cost a call that finds nothing.
      const bool emptied =
          static_cast<std::size_t>(length) + sizeof(inotify_event) + NAME_MAX + 1 <= sizeof buffer;
      for (ssize_t offset = 0; offset < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->mask & IN_Q_OVERFLOW) overflow = true;
        const auto found = byDescriptor_.find(event->wd);
        if (found == byDescriptor_.end()) continue;
        const FileEvents events = eventsOf(*event);
        const bool selfAttributes = event->len == 0 && (event->mask & IN_ATTRIB) != 0;
        const FileEvents entryEvents = event->len > 0 ? entryEventsOf(event->mask) : FileEvents{};
        for (const std::uint64_t id : found->second) {
          if (event->len > 0 && registrations_.at(id).folderHandler) {
            // An entry's attributes say nothing here: a folder hears of an unlink when it happens.
            if (entryEvents.any()) addEntryEvents(id, std::string_view(event->name), entryEvents);
            continue;
          }
          if (events.any()) pending[id] |= events;
          if (selfAttributes && goneFromItsPath(registrations_.at(id))) pending[id].deleted = true;
        }
        if (event->mask & IN_IGNORED) {
          // The kernel watch is gone and its number may be handed out again: forget it, so that dropping
          // these registrations later never removes someone else's watch.
          for (const std::uint64_t id : found->second) registrations_.at(id).descriptor = -1;
          byDescriptor_.erase(found);
        }
      }
      if (emptied) break;
    }
    // Events were lost: every watched path may have changed, and may now be another file.
    if (overflow) {
      rearmReplaced(pending);
      for (const auto& [id, registration] : registrations_) {
        pending[id].write = true;
        pending[id].lost = true;
      }
    }
    // Entries first: a folder that went reports its entries' removal before its own.
    for (std::size_t index = 0; index < entriesPending_; ++index) {
      const EntryEvents& entry = entries_[index];
      deliver(entry.id, entry.name, entry.events);
    }
    entriesPending_ = 0;
    for (const auto& [id, events] : pending) deliver(id, {}, events);
  }

  // Folds the events of one entry of a watched folder into those of this read. A turn's writes touch
  // few files, so a short list searched in order beats a map; its strings keep their room between reads.
  void addEntryEvents(std::uint64_t id, std::string_view name, FileEvents events) {
    for (std::size_t index = 0; index < entriesPending_; ++index) {
      EntryEvents& entry = entries_[index];
      if (entry.id == id && entry.name == name) {
        entry.events |= events;
        return;
      }
    }
    if (entriesPending_ == entries_.size()) entries_.emplace_back();
    EntryEvents& entry = entries_[entriesPending_++];
    entry.id = id;
    entry.name.assign(name);
    entry.events = events;
  }

  void deliver(std::uint64_t id, std::string_view name, FileEvents events) {
    const auto found = registrations_.find(id);
    if (found == registrations_.end()) return;  // dropped by an earlier handler of this batch
    try {
      if (const std::shared_ptr<const FolderHandler> folderHandler = found->second.folderHandler) {
        (*folderHandler)(name, events);
      } else {
        const std::shared_ptr<const FileHandler> handler = found->second.handler;
        (*handler)(events);
      }
    } catch (...) {
      diagnoseCaught("a file watch handler");
    }
  }

  struct EntryEvents {
    std::uint64_t id = 0;
    std::string name;
    FileEvents events;
  };

  FileDescriptor fd_;
  SourceHandle source_;
  std::uint64_t nextId_ = 0;
  std::unordered_map<std::uint64_t, Registration> registrations_;
  std::unordered_map<int, std::vector<std::uint64_t>> byDescriptor_;
  // The entry events of the read being delivered: the first `entriesPending_` of `entries_`.
  std::vector<EntryEvents> entries_;
  std::size_t entriesPending_ = 0;
};

}  // namespace

std::shared_ptr<FileWatcher> makeInotifyFileWatcher() {
  FileDescriptor fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd) return nullptr;
  return std::make_shared<Inotify>(std::move(fd));
}

}  // namespace glowmark
