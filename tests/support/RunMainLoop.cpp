/*
 * Drives the default GLib main context, either blocking until a condition holds or a timer fires,
 * or just draining the sources that are ready.
 */
#include "tests/support/RunMainLoop.h"

#include <glib.h>

namespace glowmark::testing {

bool runMainLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  bool expired = false;
  // The timer lives on the same context, so a blocking iteration wakes when it fires even if
  // nothing else happens.
  GSource* timer = g_timeout_source_new(static_cast<guint>(limit.count()));
  g_source_set_callback(
      timer,
      [](gpointer data) {
        *static_cast<bool*>(data) = true;
        return static_cast<gboolean>(G_SOURCE_REMOVE);
      },
      &expired, nullptr);
  g_source_attach(timer, g_main_context_default());
  while (!done() && !expired) g_main_context_iteration(g_main_context_default(), TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  // Checked once more, since the condition may have turned true on the iteration that expired the
  // timer.
  return done();
}

void runReadyMainLoopSources() {
  // FALSE makes each iteration non-blocking; the loop ends when an iteration dispatches nothing.
  while (g_main_context_iteration(g_main_context_default(), FALSE)) {
  }
}

}  // namespace glowmark::testing
