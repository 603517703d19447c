#pragma once

#include <glib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace glowmark {

struct KeyFileFree {
  void operator()(GKeyFile* keyFile) const { g_key_file_free(keyFile); }
};
using KeyFileHandle = std::unique_ptr<GKeyFile, KeyFileFree>;

// Owns a GError; out() hands GLib the slot to fill.
class GErrorHandle {
 public:
  GErrorHandle() = default;
  ~GErrorHandle() { g_clear_error(&error_); }
  GErrorHandle(const GErrorHandle&) = delete;
  GErrorHandle& operator=(const GErrorHandle&) = delete;

  GError** out() {
    g_clear_error(&error_);
    return &error_;
  }
  explicit operator bool() const { return error_ != nullptr; }
  const GError* operator->() const { return error_; }
  std::string message() const { return error_ != nullptr ? error_->message : ""; }

 private:
  GError* error_ = nullptr;
};

// $HOME when absolute, else the password database's entry.
std::filesystem::path userHome();

// $XDG_CONFIG_HOME when it is an absolute path, else ~/.config. Read on every call (GLib caches its own
// answer for the life of the process).
std::filesystem::path configFolder();

// Writes the key file through a temporary file in the same folder and a rename, creating the folder
// when needed. Absent on success, else a readable description.
std::optional<std::string> writeKeyFileAtomically(GKeyFile* keyFile, const std::filesystem::path& file);

}  // namespace glowmark
