#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/FileWatcher.h"

namespace glowmark {

// Booleans kept in one group of a key file, written atomically. A missing or unreadable file reads as
// empty; of a file with malformed lines, the well-formed ones are read. Reading leaves the file exactly as
// it is.
//
// Without a watcher the file is read afresh on every call. With one, what was read is kept until the file
// may have changed: after a write through any UserDefaults sharing it (withGroup), and on a file event of
// the file or its folder, so a hand edit or another process's write shows once its event has arrived.
// Such an object and its copies are for the main thread only, where the events arrive.
class UserDefaults {
 public:
  explicit UserDefaults(std::filesystem::path file, std::string group = "Glowmark",
                        std::shared_ptr<FileWatcher> watcher = nullptr);

  // $XDG_CONFIG_HOME/glowmark/defaults, or ~/.config/glowmark/defaults.
  static std::filesystem::path standardLocation();

  const std::filesystem::path& file() const { return file_; }

  // The same file, and what is kept of it, seen through another group.
  UserDefaults withGroup(std::string group) const;

  // Absent when the key is missing or does not hold a boolean.
  std::optional<bool> boolean(std::string_view key) const;
  bool contains(std::string_view key) const;
  bool booleanOrFalse(std::string_view key) const { return boolean(key).value_or(false); }
  // Whether values may be missing from what is read: the file exists but could not be read whole (a
  // malformed line, another encoding, no permission), or an earlier file that could not be is kept beside
  // it. An absent value then says nothing about what the user chose.
  bool mayHaveLostValues() const;

  // Absent on success, otherwise why the value could not be stored. A file that exists but cannot be
  // parsed is replaced by its well-formed lines and the new value, and kept whole as "<file>.unreadable";
  // one that cannot be read at all is left alone.
  [[nodiscard]] std::optional<std::string> setBoolean(std::string_view key, bool value);

 private:
  struct Kept;

  // Calls `use` with the file's contents, or with null when there are none to read, and whether values
  // may have been lost.
  template <typename Use>
  auto read(Use use) const;

  std::filesystem::path file_;
  std::string group_;
  // Null without a watcher.
  std::shared_ptr<Kept> kept_;
};

}  // namespace glowmark
