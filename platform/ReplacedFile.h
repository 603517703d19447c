#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace glowmark {

// One file replaced again and again, as a report rewritten at every change is. Like writeFileAtomically,
// readers see the old content or the new, never a mix (one that opened the old file keeps all of it), and
// the mode is 0644. Unlike it, a replacement creates and deletes no file: the file it takes out of place is
// kept beside it under a temporary name and written over next time, but only while a lease shows that
// nobody else has it open; content it still holds goes back with no write at all. Creating and deleting a
// file cost most of a replacement. The kept file is removed with the object; one that a killed process
// left is cleared away by the first write, as removeInterruptedWrites does.
class ReplacedFile {
 public:
  explicit ReplacedFile(std::filesystem::path path);
  ~ReplacedFile();
  ReplacedFile(const ReplacedFile&) = delete;
  ReplacedFile& operator=(const ReplacedFile&) = delete;

  // Absent on success, including when the file holds `bytes` already; else a readable description.
  [[nodiscard]] std::optional<std::string> write(std::string_view bytes);

 private:
  // A file of ours, kept open, and what this object last wrote into it.
  struct Held {
    int fd = -1;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    // Its modification time after that write: a later write or truncation moves it, a rename does not.
    timespec changed{};
    std::optional<std::string> bytes;
  };

  // `held` still has exactly the bytes this object wrote, and is at `name`.
  static bool holds(const Held& held, const std::string& name, std::string_view bytes);
  // Writes `bytes` over the kept file, when nobody else has it open.
  static bool overwrite(Held& held, std::string_view bytes);
  std::optional<std::string> createSpare(std::string_view bytes);
  // After an exchange: keeps what came out of place when it is the file this object had there, else
  // removes it. False when a folder was in the way (it is put back).
  bool keepDisplaced(std::optional<Held> displaced);
  void dropSpare();
  static void close(Held& held);

  std::filesystem::path path_;
  std::string spareName_;
  std::optional<Held> current_;  // at path_
  std::optional<Held> spare_;    // at spareName_
  bool cleared_ = false;
};

}  // namespace glowmark
