/*
 * Finds the user's home and config folders from the environment, falling back to the password
 * database or fixed defaults, and writes a GKeyFile's text to disk atomically through GLib.
 */
#include "platform/linux/settings/KeyFiles.h"

#include <glib/gstdio.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace glowmark {

std::filesystem::path userHome() {
  // A relative or empty HOME is ignored and falls through to the password database.
  if (const char* value = std::getenv("HOME"); value != nullptr && value[0] == '/') return value;
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr)
    return entry->pw_dir;
  // With neither source usable, the root folder still gives callers an absolute path.
  return "/";
}

std::filesystem::path configFolder() {
  if (const char* value = std::getenv("XDG_CONFIG_HOME"); value != nullptr && value[0] == '/') return value;
  return userHome() / ".config";
}

std::optional<std::string> writeKeyFileAtomically(GKeyFile* keyFile, const std::filesystem::path& file) {
  gsize length = 0;
  std::unique_ptr<gchar, decltype(&g_free)> data(g_key_file_to_data(keyFile, &length, nullptr), g_free);
  const std::filesystem::path folder = file.parent_path();
  // A bare file name has an empty parent, so no folder is created; new folders get mode 0700.
  if (!folder.empty() && g_mkdir_with_parents(folder.c_str(), 0700) != 0) {
    return "Could not create " + folder.string() + ": " + g_strerror(errno);
  }
  GErrorHandle error;
  // The consistent flag writes a temporary file and renames it over the target; the file gets mode
  // 0600.
  if (!g_file_set_contents_full(file.c_str(), data.get(), static_cast<gssize>(length),
                                G_FILE_SET_CONTENTS_CONSISTENT, 0600, error.out())) {
    return error.message();
  }
  return std::nullopt;
}

}  // namespace glowmark
