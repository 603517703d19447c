#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/LoginItem.h"
#include "platform/linux/files/ReadWatches.h"
#include "platform/linux/settings/AutostartLoginItem.h"
#include "platform/linux/settings/KeyFiles.h"

namespace glowmark {

namespace {

constexpr const char* entryGroup = G_KEY_FILE_DESKTOP_GROUP;

// Whether the entry's Exec names a program that is there: an absolute path to a file, or a bare command
// found on PATH. A package update or a rebuilt clone can leave the entry pointing at nothing. With
// `watches`, the program and its folder are watched before they are looked at.
bool programExists(GKeyFile* keyFile, ReadWatches* watches) {
  std::unique_ptr<gchar, decltype(&g_free)> exec(g_key_file_get_string(keyFile, entryGroup, "Exec", nullptr),
                                                 g_free);
  if (!exec) return false;
  gchar** argv = nullptr;
  if (!g_shell_parse_argv(exec.get(), nullptr, &argv, nullptr)) return false;
  std::string program = argv[0];
  g_strfreev(argv);
  // "%%" is the one field code a program path may hold; it stands for "%".
  for (std::size_t at = program.find("%%"); at != std::string::npos; at = program.find("%%", at + 1)) {
    program.erase(at, 1);
  }
  std::error_code error;
  if (program.empty()) return false;
  const auto watch = [watches](const std::filesystem::path& file) {
    if (watches == nullptr) return;
    // The file's own watch reports it removed or replaced. Its folder, where unrelated files may come and
    // go all the time, is watched only where the answer can change there: the program appearing, or a
    // link to it changing.
    std::error_code linkError;
    if (!watches->watchFile(file) || std::filesystem::is_symlink(file, linkError))
      watches->watchFolder(file.parent_path());
  };
  if (program.front() == '/') {
    watch(program);
    return std::filesystem::is_regular_file(program, error);
  }
  if (program.find('/') != std::string::npos) return false;
  const auto find = [&program] {
    std::unique_ptr<gchar, decltype(&g_free)> found(g_find_program_in_path(program.c_str()), g_free);
    return found ? std::optional<std::string>(found.get()) : std::nullopt;
  };
  const std::optional<std::string> found = find();
  // Appearing anywhere on PATH would turn the answer: no watch tells that.
  if (!found) {
    if (watches != nullptr) watches->invalidate();
    return false;
  }
  if (watches == nullptr) return true;
  watch(*found);
  // Looked up again now that it is watched: gone or moved in between, nothing is kept.
  if (find() != found) watches->invalidate();
  return true;
}

bool sameFile(const std::filesystem::path& one, const std::filesystem::path& other) {
  std::error_code error;
  return std::filesystem::equivalent(one, other, error) && !error;
}

// A command name that needs no quoting in an Exec line.
bool isPlainCommandName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return g_ascii_isalnum(c) || c == '-' || c == '_' || c == '.' || c == '+';
  });
}

// A key that holds `false`; a missing or malformed key is not a switch turned off.
bool isFalse(GKeyFile* keyFile, const char* key) {
  GErrorHandle error;
  const gboolean value = g_key_file_get_boolean(keyFile, entryGroup, key, error.out());
  return !error && !value;
}

}  // namespace

AutostartLoginItem::AutostartLoginItem(std::filesystem::path entry,
                                       std::optional<std::filesystem::path> executable,
                                       std::optional<std::filesystem::path> installedProgram,
                                       std::shared_ptr<FileWatcher> watcher)
    : entry_(std::move(entry)),
      executable_(std::move(executable)),
      installedProgram_(std::move(installedProgram)),
      watches_(watcher ? std::make_unique<ReadWatches>(std::move(watcher)) : nullptr) {}

AutostartLoginItem::~AutostartLoginItem() = default;

std::filesystem::path AutostartLoginItem::standardLocation(std::string_view applicationId) {
  return configFolder() / "autostart" / (std::string(applicationId) + ".desktop");
}

std::optional<std::filesystem::path> AutostartLoginItem::ownExecutable() {
  std::error_code error;
  const std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  // A replaced or removed binary reads as "<path> (deleted)", which names nothing that exists.
  if (error || path.empty() || !std::filesystem::is_regular_file(path, error)) return std::nullopt;
  return path;
}

namespace {

enum class EntryState { absent, off, on };

EntryState entryState(const std::filesystem::path& entry, ReadWatches* watches = nullptr) {
  KeyFileHandle keyFile(g_key_file_new());
  if (!g_key_file_load_from_file(keyFile.get(), entry.c_str(), G_KEY_FILE_NONE, nullptr))
    return EntryState::absent;
  if (!g_key_file_has_group(keyFile.get(), entryGroup)) return EntryState::absent;
  GErrorHandle error;
  const gboolean hidden = g_key_file_get_boolean(keyFile.get(), entryGroup, "Hidden", error.out());
  if (!error && hidden) return EntryState::off;
  // What GNOME's startup-applications tools write when the user turns an entry off.
  if (isFalse(keyFile.get(), "X-GNOME-Autostart-enabled")) return EntryState::off;
  if (!programExists(keyFile.get(), watches)) return EntryState::off;
  return EntryState::on;
}

// Removes an enabled entry; anything else at that path is not ours to remove and is left alone.
std::optional<std::string> removeEnabledEntry(const std::filesystem::path& entry) {
  if (entryState(entry) != EntryState::on) return std::nullopt;
  if (::unlink(entry.c_str()) != 0 && errno != ENOENT) {
    return "Could not remove " + entry.string() + ": " + std::strerror(errno);
  }
  return std::nullopt;
}

}  // namespace

std::filesystem::path AutostartLoginItem::legacyEntry() const {
  // Earlier versions named their entry after the program; a user who has one must not end up with two.
  return entry_.parent_path() / "glowmark.desktop";
}

LoginItemStatus AutostartLoginItem::status() const {
  if (!executable_) return LoginItemStatus::notFound;
  if (!watches_) return readStatus(nullptr);
  if (!kept_ || !watches_->current()) {
    watches_->restart();
    kept_ = readStatus(watches_.get());
  }
  return *kept_;
}

LoginItemStatus AutostartLoginItem::readStatus(ReadWatches* watches) const {
  if (watches != nullptr) {
    // Watched before reading, so that a change made while reading shows as an event.
    watches->watchFolder(entry_.parent_path());
    watches->watchFile(entry_);
    watches->watchFile(legacyEntry());
  }
  EntryState state = entryState(entry_, watches);
  if (state == EntryState::absent && legacyEntry() != entry_) state = entryState(legacyEntry(), watches);
  return state == EntryState::on ? LoginItemStatus::enabled : LoginItemStatus::notRegistered;
}

std::optional<std::string> AutostartLoginItem::registerItem() {
  if (watches_) watches_->invalidate();
  if (!executable_) return "The program's own executable could not be found.";
  KeyFileHandle keyFile(g_key_file_new());
  g_key_file_set_string(keyFile.get(), entryGroup, "Type", "Application");
  g_key_file_set_string(keyFile.get(), entryGroup, "Name", "Glowmark");
  g_key_file_set_string(keyFile.get(), entryGroup, "Comment", "Shows what the assistant apps are doing");
  const AutostartCommand command = autostartCommand(*executable_, installedProgram_);
  g_key_file_set_string(keyFile.get(), entryGroup, "Exec", command.exec.c_str());
  // Sessions skip an entry whose TryExec program is missing: once the package is removed or the build
  // folder deleted, nothing fails to start at every login.
  g_key_file_set_string(keyFile.get(), entryGroup, "TryExec", command.tryExec.c_str());
  g_key_file_set_boolean(keyFile.get(), entryGroup, "Terminal", FALSE);
  if (std::optional<std::string> error = writeKeyFileAtomically(keyFile.get(), entry_)) return error;
  // The entry under the earlier name would start a second copy at login.
  if (legacyEntry() != entry_) (void)removeEnabledEntry(legacyEntry());
  return std::nullopt;
}

std::optional<std::string> AutostartLoginItem::unregisterItem() {
  if (watches_) watches_->invalidate();
  if (std::optional<std::string> error = removeEnabledEntry(entry_)) return error;
  if (legacyEntry() != entry_) return removeEnabledEntry(legacyEntry());
  return std::nullopt;
}

std::string desktopEntryExec(const std::filesystem::path& program) {
  // Inside double quotes, the desktop entry format wants '"', '`', '$' and '\' escaped with a
  // backslash, and '%' doubled so it is not taken for a field code.
  std::string exec = "\"";
  for (const char c : program.string()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') exec += '\\';
    if (c == '%') exec += '%';
    exec += c;
  }
  exec += '"';
  return exec;
}

AutostartCommand autostartCommand(const std::filesystem::path& program,
                                  const std::optional<std::filesystem::path>& installedProgram) {
  if (installedProgram && sameFile(program, *installedProgram)) {
    const std::string name = installedProgram->filename().string();
    // The desktop looks a bare name up in PATH; the name is enough only when that finds this very program.
    std::unique_ptr<gchar, decltype(&g_free)> found(
        isPlainCommandName(name) ? g_find_program_in_path(name.c_str()) : nullptr, g_free);
    if (found && sameFile(found.get(), program)) return {.exec = name, .tryExec = name};
  }
  return {.exec = desktopEntryExec(program), .tryExec = program.string()};
}

}  // namespace glowmark
