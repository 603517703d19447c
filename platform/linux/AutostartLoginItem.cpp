/*
 * Manages the XDG autostart desktop entry that starts the program at login. status parses the
 * entry with GLib's key file reader, registerItem builds a fresh entry and writes it through
 * writeKeyFileAtomically, and unregisterItem deletes the file only when status reports it enabled.
 * desktopEntryExec quotes the executable path for the Exec key. Every operation depends on the
 * executable resolved before construction: without it status is notFound and registering fails.
 */
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/LoginItem.h"
#include "platform/linux/AutostartLoginItem.h"
#include "platform/linux/KeyFiles.h"

namespace glowmark {

namespace {

constexpr const char* entryGroup = G_KEY_FILE_DESKTOP_GROUP;

}  // namespace

AutostartLoginItem::AutostartLoginItem(std::filesystem::path entry,
                                       std::optional<std::filesystem::path> executable)
    : entry_(std::move(entry)), executable_(std::move(executable)) {}

std::filesystem::path AutostartLoginItem::standardLocation() {
  return configFolder() / "autostart" / "glowmark.desktop";
}

std::optional<std::filesystem::path> AutostartLoginItem::ownExecutable() {
  std::error_code error;
  // /proc/self/exe is the kernel's link to the running binary, so reading it gives an absolute
  // path without relying on argv or PATH.
  const std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  // A replaced or removed binary reads as "<path> (deleted)", which names nothing that exists.
  if (error || path.empty() || !std::filesystem::is_regular_file(path, error)) return std::nullopt;
  return path;
}

LoginItemStatus AutostartLoginItem::status() const {
  // Checked before the file: without a known executable even a valid entry reports notFound.
  if (!executable_) return LoginItemStatus::notFound;
  KeyFileHandle keyFile(g_key_file_new());
  if (!g_key_file_load_from_file(keyFile.get(), entry_.c_str(), G_KEY_FILE_NONE, nullptr))
    return LoginItemStatus::notRegistered;
  if (!g_key_file_has_group(keyFile.get(), entryGroup)) return LoginItemStatus::notRegistered;
  GErrorHandle error;
  // A missing or non-boolean Hidden key sets error, and the entry then counts as enabled; only a
  // readable Hidden=true hides it.
  const gboolean hidden = g_key_file_get_boolean(keyFile.get(), entryGroup, "Hidden", error.out());
  return (!error && hidden) ? LoginItemStatus::notRegistered : LoginItemStatus::enabled;
}

std::optional<std::string> AutostartLoginItem::registerItem() {
  if (!executable_) return "The program's own executable could not be found.";
  KeyFileHandle keyFile(g_key_file_new());
  // Every key is set anew, so registering replaces whatever entry was there, including a hidden
  // one.
  g_key_file_set_string(keyFile.get(), entryGroup, "Type", "Application");
  g_key_file_set_string(keyFile.get(), entryGroup, "Name", "Glowmark");
  g_key_file_set_string(keyFile.get(), entryGroup, "Comment", "Shows what the assistant apps are doing");
  g_key_file_set_string(keyFile.get(), entryGroup, "Exec", desktopEntryExec(*executable_).c_str());
  g_key_file_set_boolean(keyFile.get(), entryGroup, "Terminal", FALSE);
  g_key_file_set_boolean(keyFile.get(), entryGroup, "X-GNOME-Autostart-enabled", TRUE);
  return writeKeyFileAtomically(keyFile.get(), entry_);
}

std::optional<std::string> AutostartLoginItem::unregisterItem() {
  // Only a valid, enabled entry is ours to remove; anything else at that path is left alone.
  if (status() != LoginItemStatus::enabled) return std::nullopt;
  // ENOENT means the entry vanished between the status check and the unlink; the item still ends
  // unregistered, so that is not reported.
  if (::unlink(entry_.c_str()) != 0 && errno != ENOENT) {
    return "Could not remove " + entry_.string() + ": " + std::strerror(errno);
  }
  return std::nullopt;
}

std::string desktopEntryExec(const std::filesystem::path& program) {
  // Inside double quotes, the desktop entry format wants '"', '`', '$' and '\' escaped with a
  // backslash, and '%' doubled so it is not taken for a field code.
  std::string exec = "\"";
  for (const char c : program.string()) {
    // For example /opt/a$b%c becomes "/opt/a\$b%%c", quotes included: the dollar gains a backslash
    // and the percent is doubled.
    if (c == '"' || c == '`' || c == '$' || c == '\\') exec += '\\';
    if (c == '%') exec += '%';
    exec += c;
  }
  exec += '"';
  return exec;
}

}  // namespace glowmark
