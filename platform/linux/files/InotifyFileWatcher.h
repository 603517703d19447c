#pragma once

#include <memory>

#include "platform/FileWatcher.h"

namespace glowmark {

// One inotify instance on the main loop serving every watch; nothing when inotify is unavailable.
std::shared_ptr<FileWatcher> makeInotifyFileWatcher();

}  // namespace glowmark
