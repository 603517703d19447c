#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace glowmark {

// Booleans kept in one group of a key file. The file is read afresh on every call, so a value is never
// stale, and written atomically. A missing or unreadable file reads as empty; of a file with malformed
// lines, the well-formed ones are read. Reading leaves the file exactly as it is.
class UserDefaults {
 public:
  explicit UserDefaults(std::filesystem::path file, std::string group = "Glowmark");

  // $XDG_CONFIG_HOME/glowmark/defaults, or ~/.config/glowmark/defaults.
  static std::filesystem::path standardLocation();

  const std::filesystem::path& file() const { return file_; }

  // Absent when the key is missing or does not hold a boolean.
  std::optional<bool> boolean(std::string_view key) const;
  bool contains(std::string_view key) const;
  bool booleanOrFalse(std::string_view key) const { return boolean(key).value_or(false); }

  // Absent on success, otherwise why the value could not be stored. A file that exists but cannot be
  // parsed is replaced by its well-formed lines and the new value, and kept whole as "<file>.unreadable";
  // one that cannot be read at all is left alone.
  [[nodiscard]] std::optional<std::string> setBoolean(std::string_view key, bool value);

 private:
  std::filesystem::path file_;
  std::string group_;
};

}  // namespace glowmark
