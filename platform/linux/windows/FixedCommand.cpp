/*
 * Turns the argument list into a null-terminated argv for g_spawn_sync, captures standard output
 * while discarding standard error, and gives back the output only when the child exited normally
 * with status zero.
 */
#include "platform/linux/windows/FixedCommand.h"

#include <glib.h>

#include "platform/linux/handles/GioHandles.h"

namespace glowmark {

std::optional<std::string> runFixedCommand(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return std::nullopt;
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  gchar* output = nullptr;
  gint status = 0;
  GErrorHandle error;
  const gboolean ran =
      g_spawn_sync(nullptr, argv.data(), nullptr,
                   static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
                   nullptr, &output, nullptr, &status, error.out());
  // The output is copied and freed before the status check, so a failed run still releases it.
  std::string text = output != nullptr ? output : "";
  g_free(output);
  if (!ran || !g_spawn_check_wait_status(status, nullptr)) return std::nullopt;
  return text;
}

}  // namespace glowmark
