/*
 * Gives a test its own GLib main context, pushed as the thread default for the object's life, and
 * two ways to drive it. runUntil iterates with blocking until a predicate holds or a timeout
 * source fires. iterateWithPause spells out GLib's prepare, query, poll, check and dispatch steps
 * so that a callback runs between check and dispatch.
 */
#include "tests/support/MainContext.h"

#include <vector>

namespace glowmark::testing {

PrivateMainContext::PrivateMainContext() : context_(g_main_context_new()) {
  g_main_context_push_thread_default(context_);
}

PrivateMainContext::~PrivateMainContext() {
  g_main_context_pop_thread_default(context_);
  g_main_context_unref(context_);
}

bool PrivateMainContext::runUntil(const std::function<bool()>& done, std::chrono::seconds deadline) {
  bool expired = false;
  GSource* timeout = g_timeout_source_new_seconds(static_cast<guint>(deadline.count()));
  g_source_set_callback(
      timeout,
      [](gpointer flag) {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired, nullptr);
  g_source_attach(timeout, context_);
  while (!done() && !expired) g_main_context_iteration(context_, TRUE);
  // Destroying detaches the source if it never fired; the unref then drops the reference taken at
  // creation.
  g_source_destroy(timeout);
  g_source_unref(timeout);
  return done();
}

bool PrivateMainContext::iterateWithPause(const std::function<void()>& beforeDispatch,
                                          std::chrono::seconds deadline) {
  // Fails at once when another thread owns the context.
  if (!g_main_context_acquire(context_)) return false;
  const gint64 end = g_get_monotonic_time() + deadline.count() * G_USEC_PER_SEC;
  std::vector<GPollFD> fds(8);
  bool ready = false;
  while (!ready && g_get_monotonic_time() < end) {
    gint priority = 0;
    g_main_context_prepare(context_, &priority);
    gint timeout = 0;
    gint count = 0;
    // Repeats with a larger array until every descriptor GLib wants polled fits.
    while ((count = g_main_context_query(context_, priority, &timeout, fds.data(),
                                         static_cast<gint>(fds.size()))) > static_cast<gint>(fds.size())) {
      fds.resize(static_cast<std::size_t>(count));
    }
    const gint64 left = (end - g_get_monotonic_time()) / 1000;
    // Clamps the poll wait to the milliseconds left: 7000 ms left and an infinite (-1) wait polls
    // for 7000 ms.
    if (timeout < 0 || timeout > left) timeout = static_cast<gint>(left > 0 ? left : 0);
    g_poll(fds.data(), static_cast<guint>(count), timeout);
    ready = g_main_context_check(context_, priority, fds.data(), count);
    if (ready) beforeDispatch();
    g_main_context_dispatch(context_);
  }
  g_main_context_release(context_);
  return ready;
}

}  // namespace glowmark::testing
