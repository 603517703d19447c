#include "platform/linux/desktop/XdgDesktopPrograms.h"

#include <glib-unix.h>
#include <glib.h>
#include <paths.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>

#include "platform/linux/desktop/XdgDesktop.h"
#include "platform/linux/desktop/XdgDesktopIdentities.h"
#include "platform/linux/loop/CallbackBoundary.h"
#include "platform/linux/settings/KeyFiles.h"

namespace glowmark {

namespace fs = std::filesystem;

namespace {

// Programs that start many different apps: their path says nothing about which app runs.
constexpr std::array<std::string_view, 16> sharedLaunchers = {
    "env",  "flatpak", "snap",    "sh",   "bash", "dash",     "zsh",        "fish",
    "perl", "python",  "python3", "node", "java", "electron", "gtk-launch", "xdg-open",
};

// Folders where unrelated programs and libraries live side by side, besides those on PATH.
constexpr std::array<std::string_view, 16> commonSharedFolders = {
    "/",          "/bin",           "/sbin",           "/usr",           "/usr/bin",
    "/usr/sbin",  "/usr/games",     "/usr/lib",        "/usr/lib64",     "/usr/libexec",
    "/usr/local", "/usr/local/bin", "/usr/local/sbin", "/usr/local/lib", "/opt",
    "/snap/bin",
};

bool isSharedLauncher(std::string_view name) {
  // python3.11, node18 and the like are the same kind of program.
  for (std::string_view launcher : sharedLaunchers) {
    if (name == launcher) return true;
    if (name.starts_with(launcher) && name.size() > launcher.size() &&
        std::all_of(name.begin() + static_cast<std::ptrdiff_t>(launcher.size()), name.end(),
                    [](char c) { return (c >= '0' && c <= '9') || c == '.'; }))
      return true;
  }
  return false;
}

std::vector<std::string_view> splitPath(std::string_view searchPath) {
  std::vector<std::string_view> folders;
  std::size_t start = 0;
  while (start <= searchPath.size()) {
    const std::size_t end = searchPath.find(':', start);
    const std::string_view folder =
        searchPath.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (folder.starts_with('/')) folders.push_back(folder);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return folders;
}

// Desktop entries use "%%" for a literal percent sign; any other '%' is a field code.
std::optional<std::string> withoutFieldCodes(std::string_view word) {
  std::string result;
  for (std::size_t index = 0; index < word.size(); ++index) {
    if (word[index] != '%') {
      result.push_back(word[index]);
    } else if (index + 1 < word.size() && word[index + 1] == '%') {
      result.push_back('%');
      ++index;
    } else {
      return std::nullopt;
    }
  }
  return result;
}

std::optional<std::string> readSmallFile(const fs::path& path) {
  std::ifstream stream(path, std::ios::binary);
  if (!stream) return std::nullopt;
  // Desktop entries are a few kilobytes; anything huge is not one.
  constexpr std::size_t limit = 1 << 20;
  std::string contents;
  char buffer[8192];
  while (stream.read(buffer, sizeof buffer) || stream.gcount() > 0) {
    contents.append(buffer, static_cast<std::size_t>(stream.gcount()));
    if (contents.size() > limit) return std::nullopt;
  }
  if (stream.bad()) return std::nullopt;
  return contents;
}

gboolean onFolderEvents(gint, GIOCondition, gpointer data) {
  atCallbackBoundary("rereading the desktop entries",
                     [data] { static_cast<DesktopProgramsWatch*>(data)->consumeEvents(); });
  return G_SOURCE_CONTINUE;
}

// Files under /proc stand for whichever process opens them: /proc/self/exe is, to this program, its own
// executable, and /proc/PID/... names whatever that process runs now.
bool underProc(const fs::path& path) {
  const std::string& text = path.native();
  return text == "/proc" || text.starts_with("/proc/");
}

// Whether `path` is the file this program runs from, by device and inode: a link, a hard link or a
// copy's path text says nothing, and the file may have been replaced since it started.
bool isOwnExecutable(const fs::path& path) {
  struct stat own {};
  struct stat other {};
  return ::stat("/proc/self/exe", &own) == 0 && ::stat(path.c_str(), &other) == 0 &&
         own.st_dev == other.st_dev && own.st_ino == other.st_ino;
}

// Whether this program's own executable lies directly in `folder`.
bool holdsOwnExecutable(const fs::path& folder) {
  std::error_code error;
  const fs::path own = fs::read_symlink("/proc/self/exe", error);
  if (error) return false;
  struct stat ownFolder {};
  struct stat other {};
  return ::stat(own.parent_path().c_str(), &ownFolder) == 0 && ::stat(folder.c_str(), &other) == 0 &&
         ownFolder.st_dev == other.st_dev && ownFolder.st_ino == other.st_ino;
}

fs::path canonicalOrSelf(const fs::path& path) {
  std::error_code error;
  fs::path resolved = fs::canonical(path, error);
  return error ? path.lexically_normal() : resolved;
}

}  // namespace

std::vector<std::string> entryProgramWords(std::string_view contents) {
  if (!g_utf8_validate(contents.data(), static_cast<gssize>(contents.size()), nullptr)) return {};
  KeyFileHandle keyFile(g_key_file_new());
  if (!g_key_file_load_from_data(keyFile.get(), contents.data(), contents.size(), G_KEY_FILE_NONE, nullptr))
    return {};
  constexpr const char* group = "Desktop Entry";
  if (g_key_file_get_boolean(keyFile.get(), group, "Hidden", nullptr)) return {};
  if (g_key_file_has_key(keyFile.get(), group, "X-Flatpak", nullptr)) return {};
  gchar* exec = g_key_file_get_string(keyFile.get(), group, "Exec", nullptr);
  if (exec == nullptr) return {};
  gchar** argv = nullptr;
  gint argc = 0;
  const gboolean parsed = g_shell_parse_argv(exec, &argc, &argv, nullptr);
  g_free(exec);
  if (!parsed) return {};
  std::vector<std::string> words;
  gint index = 0;
  // `env NAME=value ... program` sets variables for the program it then runs.
  if (argc > 0 && std::string_view(argv[0]) == "env") {
    for (index = 1; index < argc && std::string_view(argv[index]).find('=') != std::string_view::npos;
         ++index) {
    }
  }
  if (index < argc) {
    if (auto word = withoutFieldCodes(argv[index]); word && !word->empty()) words.push_back(std::move(*word));
  }
  g_strfreev(argv);
  if (words.empty()) return {};
  if (gchar* tryExec = g_key_file_get_string(keyFile.get(), group, "TryExec", nullptr)) {
    if (*tryExec != '\0' && words.front() != tryExec) words.emplace_back(tryExec);
    g_free(tryExec);
  }
  return words;
}

std::optional<fs::path> resolveProgram(std::string_view word, std::string_view searchPath) {
  if (word.empty()) return std::nullopt;
  std::optional<fs::path> found;
  if (word.front() == '/') {
    found = fs::path(word);
  } else if (word.find('/') != std::string_view::npos) {
    // Relative to an unknown working folder: it names no particular file.
    return std::nullopt;
  } else {
    for (std::string_view folder : splitPath(searchPath)) {
      const fs::path candidate = fs::path(folder) / word;
      std::error_code error;
      if (fs::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0) {
        found = candidate;
        break;
      }
    }
  }
  if (!found || underProc(found->lexically_normal())) return std::nullopt;
  if (isSharedLauncher(found->filename().string())) return std::nullopt;
  std::error_code error;
  fs::path resolved = fs::canonical(*found, error);  // fails on a missing file and on a link loop
  if (error || !fs::is_regular_file(resolved, error) || error) return std::nullopt;
  if (isSharedLauncher(resolved.filename().string())) return std::nullopt;
  // This program is never one of the apps it watches, however an entry leads to it.
  if (underProc(resolved) || isOwnExecutable(resolved)) return std::nullopt;
  return resolved;
}

bool isSharedFolder(const fs::path& folder, std::string_view searchPath) {
  // Beside this program, any file of the folder could be this program's own.
  if (holdsOwnExecutable(folder)) return true;
  const fs::path resolved = canonicalOrSelf(folder);
  for (std::string_view shared : commonSharedFolders) {
    if (resolved == canonicalOrSelf(fs::path(shared))) return true;
  }
  for (std::string_view shared : splitPath(searchPath)) {
    if (resolved == canonicalOrSelf(fs::path(shared))) return true;
  }
  return false;
}

DesktopPrograms readDesktopPrograms(const std::vector<fs::path>& applicationFolders,
                                    std::string_view searchPath) {
  DesktopPrograms programs;
  const XdgDesktop desktop(applicationFolders);
  for (const DesktopIdentity& identity : desktopIdentities) {
    const fs::path entry = desktop.findEntry(identity.desktopId);
    if (entry.empty()) continue;
    const std::optional<std::string> contents = readSmallFile(entry);
    if (!contents) continue;
    for (const std::string& word : entryProgramWords(*contents)) {
      const std::optional<fs::path> program = resolveProgram(word, searchPath);
      if (!program) continue;
      const bool wholeFolder = !isSharedFolder(program->parent_path(), searchPath);
      programs.push_back({std::string(identity.identifier), *program, wholeFolder});
    }
  }
  return programs;
}

std::optional<std::string> identifierOfExecutable(const DesktopPrograms& programs,
                                                  std::string_view executable) {
  constexpr std::string_view deleted = " (deleted)";
  if (executable.ends_with(deleted)) executable.remove_suffix(deleted.size());
  if (executable.empty() || executable.front() != '/') return std::nullopt;
  const std::size_t slash = executable.rfind('/');
  const std::string_view folder = executable.substr(0, slash == 0 ? 1 : slash);
  for (const DesktopProgram& program : programs) {
    const std::string& path = program.program.native();
    if (executable == path) return program.identifier;
    if (!program.wholeFolder) continue;
    const std::size_t programSlash = path.rfind('/');
    if (std::string_view(path).substr(0, programSlash == 0 ? 1 : programSlash) == folder)
      return program.identifier;
  }
  return std::nullopt;
}

std::string programSearchPath() {
  if (const char* path = std::getenv("PATH"); path != nullptr) return path;
  return _PATH_DEFPATH;
}

std::vector<fs::path> applicationFoldersWithFlatpak() {
  std::vector<fs::path> folders = XdgDesktop::standardApplicationFolders();
  for (const fs::path& exported : {userHome() / ".local/share/flatpak/exports/share/applications",
                                   fs::path("/var/lib/flatpak/exports/share/applications")}) {
    if (std::find(folders.begin(), folders.end(), exported) == folders.end()) folders.push_back(exported);
  }
  return folders;
}

DesktopProgramsWatch::DesktopProgramsWatch(std::vector<fs::path> applicationFolders, std::string searchPath)
    : folders_(std::move(applicationFolders)), searchPath_(std::move(searchPath)) {
  inotify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (inotify_) {
    // Package managers rename entries into place; editors may rewrite them; update-desktop-database
    // rewrites its cache last, after every file of a package is in place.
    constexpr std::uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                                   IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    std::vector<fs::path> watched;
    for (const fs::path& folder : folders_) {
      // The same folder may be named twice (XDG_DATA_DIRS with duplicates): one watch is enough.
      const fs::path resolved = canonicalOrSelf(folder);
      if (std::find(watched.begin(), watched.end(), resolved) != watched.end()) continue;
      if (::inotify_add_watch(inotify_.get(), folder.c_str(), mask) >= 0) {
        watched.push_back(resolved);
        ++watches_;
      }
    }
    if (watches_ > 0) {
      // The watch owns the source and removes it before it goes, so the raw pointer never dangles.
      source_ = SourceHandle(g_unix_fd_source_new(inotify_.get(), G_IO_IN));
      g_source_set_callback(source_.get(), G_SOURCE_FUNC(onFolderEvents), this, nullptr);
      g_source_attach(source_.get(), g_main_context_default());
    }
  }
  programs_ = std::make_shared<const DesktopPrograms>(readDesktopPrograms(folders_, searchPath_));
}

DesktopProgramsWatch::~DesktopProgramsWatch() {
  // The source goes before the descriptor it polls.
  source_.reset();
}

void DesktopProgramsWatch::reread() {
  auto programs = std::make_shared<const DesktopPrograms>(readDesktopPrograms(folders_, searchPath_));
  // Most changes in a system folder concern other apps.
  if (*programs == *programs_) return;
  programs_ = std::move(programs);
  if (onChange_) onChange_();
}

void DesktopProgramsWatch::consumeEvents() {
  // Every event of every read is consumed; whatever they were, one re-read covers them all.
  alignas(inotify_event) char buffer[16384];
  bool changed = false;
  while (true) {
    const ssize_t count = ::read(inotify_.get(), buffer, sizeof buffer);
    if (count > 0) {
      changed = true;
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    break;
  }
  if (changed) reread();
}

}  // namespace glowmark
