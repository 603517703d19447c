#include "platform/UserDefaults.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/linux/files/ReadWatches.h"
#include "platform/linux/settings/KeyFiles.h"

namespace glowmark {

namespace {

// `corrupt`: the file could not be parsed as a whole; `keyFile` then holds its well-formed lines.
enum class Load { loaded, missing, corrupt, unreadable };

bool isKeyCharacter(char c) {
  return g_ascii_isalnum(c) || c == '-' || c == '_' || c == '.' || c == '[' || c == ']' || c == '@';
}

// Whether GKeyFile would accept the line on its own: blank, a comment, a group header or key=value.
bool wellFormed(std::string_view line, bool inGroup) {
  if (!g_utf8_validate(line.data(), static_cast<gssize>(line.size()), nullptr)) return false;
  const std::size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos || line[start] == '#') return true;
  line.remove_prefix(start);
  if (line.front() == '[') {
    const std::size_t close = line.find(']');
    return close == line.size() - 1 && close > 1 &&
           line.substr(1, close - 1).find_first_of("[]") == std::string_view::npos;
  }
  const std::size_t equals = line.find('=');
  if (!inGroup || equals == std::string_view::npos) return false;
  std::string_view key = line.substr(0, equals);
  while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
  return !key.empty() && std::all_of(key.begin(), key.end(), isKeyCharacter);
}

// One bad line makes GKeyFile reject the whole file; the user's other settings are still worth keeping.
void loadWellFormedLines(GKeyFile* keyFile, const std::filesystem::path& file) {
  gchar* contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(file.c_str(), &contents, &length, nullptr)) return;
  const std::string_view text(contents, length);
  std::string kept;
  bool inGroup = false;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    if (wellFormed(line, inGroup)) {
      const std::size_t first = line.find_first_not_of(" \t");
      if (first != std::string_view::npos && line[first] == '[') inGroup = true;
      kept.append(line).push_back('\n');
    }
    start = end + 1;
  }
  g_free(contents);
  if (!g_key_file_load_from_data(keyFile, kept.data(), kept.size(), GKeyFileFlags(G_KEY_FILE_KEEP_COMMENTS),
                                 nullptr)) {
    // Nothing could be kept after all: read as empty.
    g_key_file_load_from_data(keyFile, "", 0, G_KEY_FILE_NONE, nullptr);
  }
}

Load load(GKeyFile* keyFile, const std::filesystem::path& file, GErrorHandle& error) {
  if (g_key_file_load_from_file(keyFile, file.c_str(), GKeyFileFlags(G_KEY_FILE_KEEP_COMMENTS), error.out()))
    return Load::loaded;
  if (error->domain == G_FILE_ERROR && error->code == G_FILE_ERROR_NOENT) return Load::missing;
  // Invalid UTF-8 in a key file surfaces as a conversion error, which is corruption too.
  if (error->domain == G_KEY_FILE_ERROR || error->domain == G_CONVERT_ERROR) {
    loadWellFormedLines(keyFile, file);
    return Load::corrupt;
  }
  return Load::unreadable;
}

// Where a file that could not be parsed is kept when a new one replaces it.
std::filesystem::path keptCopy(const std::filesystem::path& file) {
  return std::filesystem::path(file.string() + ".unreadable");
}

}  // namespace

// What was last read of the file, while no event says it may have changed.
struct UserDefaults::Kept {
  explicit Kept(std::shared_ptr<FileWatcher> watcher) : watches(std::move(watcher)) {}

  ReadWatches watches;
  KeyFileHandle keyFile;  // null when there was nothing to read
  bool lostValues = false;
};

UserDefaults::UserDefaults(std::filesystem::path file, std::string group,
                           std::shared_ptr<FileWatcher> watcher)
    : file_(std::move(file)),
      group_(std::move(group)),
      kept_(watcher ? std::make_shared<Kept>(std::move(watcher)) : nullptr) {}

UserDefaults UserDefaults::withGroup(std::string group) const {
  UserDefaults other(*this);
  other.group_ = std::move(group);
  return other;
}

std::filesystem::path UserDefaults::standardLocation() {
  return std::filesystem::path(configFolder()) / "glowmark" / "defaults";
}

namespace {

// The file's keys, or null when it is missing or cannot be read at all. `lostValues` tells whether
// values may be missing from them: the file was not read whole, or an earlier one that could not be is
// kept beside it.
KeyFileHandle readKeyFile(const std::filesystem::path& file, bool& lostValues) {
  KeyFileHandle keyFile(g_key_file_new());
  GErrorHandle error;
  const Load outcome = load(keyFile.get(), file, error);
  std::error_code existsError;
  lostValues = outcome == Load::corrupt || outcome == Load::unreadable ||
               std::filesystem::exists(keptCopy(file), existsError);
  if (outcome != Load::loaded && outcome != Load::corrupt) return nullptr;
  return keyFile;
}

}  // namespace

template <typename Use>
auto UserDefaults::read(Use use) const {
  if (!kept_) {
    bool lostValues = false;
    KeyFileHandle keyFile = readKeyFile(file_, lostValues);
    return use(keyFile.get(), lostValues);
  }
  if (!kept_->watches.current()) {
    // Watched before reading, so that a change made while reading shows as an event. The folder's watch
    // also reports the copy kept beside the file.
    kept_->watches.restart();
    kept_->watches.watchFolder(file_.parent_path());
    kept_->watches.watchFile(file_);
    kept_->keyFile = readKeyFile(file_, kept_->lostValues);
  }
  return use(kept_->keyFile.get(), kept_->lostValues);
}

std::optional<bool> UserDefaults::boolean(std::string_view key) const {
  return read([&](GKeyFile* keyFile, bool) -> std::optional<bool> {
    if (keyFile == nullptr) return std::nullopt;
    const std::string name(key);
    // Asked without an error first: an unset key is the usual case, and GLib formats a message for it.
    if (g_key_file_has_key(keyFile, group_.c_str(), name.c_str(), nullptr) == FALSE) return std::nullopt;
    GErrorHandle valueError;
    const gboolean value = g_key_file_get_boolean(keyFile, group_.c_str(), name.c_str(), valueError.out());
    if (valueError) return std::nullopt;
    return value != FALSE;
  });
}

bool UserDefaults::contains(std::string_view key) const {
  return read([&](GKeyFile* keyFile, bool) {
    const std::string name(key);
    return keyFile != nullptr && g_key_file_has_key(keyFile, group_.c_str(), name.c_str(), nullptr) != FALSE;
  });
}

bool UserDefaults::mayHaveLostValues() const {
  return read([](GKeyFile*, bool lostValues) { return lostValues; });
}

std::optional<std::string> UserDefaults::setBoolean(std::string_view key, bool value) {
  // Whatever happens below, the file may differ from what was kept.
  if (kept_) kept_->watches.invalidate();
  // Read afresh, never from what is kept: another process's change that has not been reported yet must
  // not be written over.
  KeyFileHandle keyFile(g_key_file_new());
  GErrorHandle error;
  switch (load(keyFile.get(), file_, error)) {
    case Load::loaded:
    case Load::missing:
      break;
    case Load::corrupt: {
      // The new file keeps the well-formed lines; the whole old one stays beside it, never lost.
      std::error_code copyError;
      std::filesystem::copy_file(file_, keptCopy(file_), std::filesystem::copy_options::overwrite_existing,
                                 copyError);
      if (copyError) {
        return "Could not keep a copy of " + file_.string() +
               " that could not be read: " + copyError.message();
      }
      break;
    }
    case Load::unreadable:
      return std::string("Could not read ") + file_.string() + ": " + error->message;
  }
  const std::string name(key);
  g_key_file_set_boolean(keyFile.get(), group_.c_str(), name.c_str(), value ? TRUE : FALSE);
  return writeKeyFileAtomically(keyFile.get(), file_);
}

}  // namespace glowmark
