/*
 * Reads and writes boolean settings in one group of a key file, loading the file afresh on every
 * call. Each load is sorted as loaded, missing, corrupt or unreadable. Reads treat anything but
 * loaded as having no value. setBoolean starts from an empty key file when the file is missing or
 * corrupt, and gives up with a message only when it cannot be read.
 */
#include "platform/UserDefaults.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <memory>

#include "platform/linux/KeyFiles.h"

namespace glowmark {

namespace {

enum class Load { loaded, missing, corrupt, unreadable };

// Sorts a failed load by the GError's domain and code; `error` keeps that GError so setBoolean can
// quote its message.
Load load(GKeyFile* keyFile, const std::filesystem::path& file, GErrorHandle& error) {
  if (g_key_file_load_from_file(keyFile, file.c_str(), GKeyFileFlags(G_KEY_FILE_KEEP_COMMENTS), error.out()))
    return Load::loaded;
  if (error->domain == G_FILE_ERROR && error->code == G_FILE_ERROR_NOENT) return Load::missing;
  if (error->domain == G_KEY_FILE_ERROR) return Load::corrupt;
  // Invalid UTF-8 in a key file surfaces as a conversion error, which is corruption too.
  if (error->domain == G_CONVERT_ERROR) return Load::corrupt;
  return Load::unreadable;
}

}  // namespace

UserDefaults::UserDefaults(std::filesystem::path file, std::string group)
    : file_(std::move(file)), group_(std::move(group)) {}

std::filesystem::path UserDefaults::standardLocation() {
  return std::filesystem::path(configFolder()) / "glowmark" / "defaults";
}

std::optional<bool> UserDefaults::boolean(std::string_view key) const {
  KeyFileHandle keyFile(g_key_file_new());
  GErrorHandle error;
  // A missing, corrupt or unreadable file reads as no value.
  if (load(keyFile.get(), file_, error) != Load::loaded) return std::nullopt;
  const std::string name(key);
  GErrorHandle valueError;
  const gboolean value =
      g_key_file_get_boolean(keyFile.get(), group_.c_str(), name.c_str(), valueError.out());
  // A missing key or a value that is not a boolean both set valueError, so both give no value.
  if (valueError) return std::nullopt;
  return value != FALSE;
}

bool UserDefaults::contains(std::string_view key) const {
  KeyFileHandle keyFile(g_key_file_new());
  GErrorHandle error;
  if (load(keyFile.get(), file_, error) != Load::loaded) return false;
  const std::string name(key);
  return g_key_file_has_key(keyFile.get(), group_.c_str(), name.c_str(), nullptr) != FALSE;
}

std::optional<std::string> UserDefaults::setBoolean(std::string_view key, bool value) {
  KeyFileHandle keyFile(g_key_file_new());
  GErrorHandle error;
  switch (load(keyFile.get(), file_, error)) {
    case Load::loaded:
      break;
    case Load::missing:
    case Load::corrupt:
      // Corrupt content is dropped, and the file is rewritten with just this key.
      keyFile.reset(g_key_file_new());
      break;
    case Load::unreadable:
      return std::string("Could not read ") + file_.string() + ": " + error->message;
  }
  const std::string name(key);
  g_key_file_set_boolean(keyFile.get(), group_.c_str(), name.c_str(), value ? TRUE : FALSE);
  return writeKeyFileAtomically(keyFile.get(), file_);
}

}  // namespace glowmark
