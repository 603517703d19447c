#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace glowmark {

// Booleans kept in one group of a key file. The file is read afresh on every call, so a value is never
// stale, and written atomically. A missing, unreadable or corrupt file reads as empty and is left
// exactly as it is by reading.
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
  // parsed is replaced (the user asked for a change); one that cannot be read at all is left alone.
  [[nodiscard]] std::optional<std::string> setBoolean(std::string_view key, bool value);

 private:
  std::filesystem::path file_;
  std::string group_;
};

}  // namespace glowmark
