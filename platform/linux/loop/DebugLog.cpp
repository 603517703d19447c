#include "platform/linux/loop/DebugLog.h"

#include <glib.h>

#include "platform/Diagnostics.h"

namespace glowmark {
namespace {

void toDebugLog(std::string_view line) {
  // g_debug is safe from any thread.
  g_debug("%.*s", static_cast<int>(line.size()), line.data());
}

}  // namespace

void installDebugLog() {
  // GLib writes debug messages to standard output by default, where they would mix with the probe's
  // report and the snapshot line.
  g_log_writer_default_set_use_stderr(TRUE);
  // Decided once: the default writer reads G_MESSAGES_DEBUG when it is first asked.
  if (g_log_writer_default_would_drop(G_LOG_LEVEL_DEBUG, G_LOG_DOMAIN)) return;
  diagnosticSink.store(&toDebugLog, std::memory_order_relaxed);
}

}  // namespace glowmark
