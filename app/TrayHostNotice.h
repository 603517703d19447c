#pragma once

#include <filesystem>

namespace glowmark {

// The note that no tray shows the tile, and what to do about it. Once per login: each login that is told
// leaves a marker in its runtime folder ($XDG_RUNTIME_DIR), which the system empties at logout, so the
// next login is told again; never in the settings, which outlive logins.
class TrayHostNotice {
 public:
  static constexpr const char* summary = "Glowmark has no tray to show its tile";
  static constexpr const char* body =
      "Install the AppIndicator and KStatusNotifierItem Support extension on GNOME, or use "
      "\"glowmark --follow\" in a bar.";

  // An empty folder remembers nothing: the note is shown at every start.
  explicit TrayHostNotice(const std::filesystem::path& runtimeFolder);

  // Whether the note is to be shown now: the first time in this login, which it marks as told. Where
  // the marker cannot be made for another reason than its being there, the note is shown all the same.
  bool claim() const;

 private:
  std::filesystem::path marker_;
};

}  // namespace glowmark
