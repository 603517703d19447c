#pragma once

#include <glib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/linux/handles/GioHandles.h"

namespace glowmark {

struct KeyFileFree {
  void operator()(GKeyFile* keyFile) const { g_key_file_free(keyFile); }
};
using KeyFileHandle = std::unique_ptr<GKeyFile, KeyFileFree>;

// $HOME when absolute, else the password database's entry.
std::filesystem::path userHome();

// $XDG_CONFIG_HOME when it is an absolute path, else ~/.config. Read on every call (GLib caches its own
// answer for the life of the process).
std::filesystem::path configFolder();

// Writes the key file through a temporary file in the same folder and a rename, creating the folder
// when needed. Absent on success, else a readable description.
[[nodiscard]] std::optional<std::string> writeKeyFileAtomically(GKeyFile* keyFile,
                                                                const std::filesystem::path& file);

}  // namespace glowmark
