#include <glib.h>

#include "platform/Diagnostics.h"
#include "platform/FrameTimer.h"
#include "platform/linux/handles/GioHandles.h"

namespace glowmark {
namespace {

struct FrameSource {
  GSource base;
  FrameTick* tick;
  std::int64_t anchor;
  std::int64_t period;
};

gboolean dispatchFrame(GSource* source, GSourceFunc, gpointer) {
  auto* frame = reinterpret_cast<FrameSource*>(source);
  // Rescheduled from the current time, so a main loop that was busy gets one tick, not a burst.
  g_source_set_ready_time(source, nextFrameTime(frame->anchor, frame->period, g_source_get_time(source)));
  try {
    (*frame->tick)();
  } catch (...) {
    diagnoseCaught("a frame tick");
    // Nothing may unwind through GLib; a failed frame is simply not drawn.
  }
  return G_SOURCE_CONTINUE;
}

// GLib holds a reference while it dispatches, so a tick that destroys its own timer still finishes on a
// live closure; the closure goes only when the last reference does.
void finalizeFrame(GSource* source) {
  auto* frame = reinterpret_cast<FrameSource*>(source);
  delete frame->tick;
  frame->tick = nullptr;
}

GSourceFuncs frameSourceFuncs = {nullptr, nullptr, dispatchFrame, finalizeFrame, nullptr, nullptr};

class GLibFrameTimer final : public FrameTimer {
 public:
  explicit GLibFrameTimer(GSource* source) : source_(source) {}

 private:
  SourceHandle source_;
};

}  // namespace

std::unique_ptr<FrameTimer> startFrameTimer(FrameTick tick, std::int64_t periodMicroseconds) {
  if (!tick || periodMicroseconds <= 0) return nullptr;
  GSource* source = g_source_new(&frameSourceFuncs, sizeof(FrameSource));
  auto* frame = reinterpret_cast<FrameSource*>(source);
  frame->tick = new FrameTick(std::move(tick));
  frame->anchor = g_get_monotonic_time();
  frame->period = periodMicroseconds;
  g_source_set_name(source, "glowmark frame timer");
  g_source_set_ready_time(source, frame->anchor + periodMicroseconds);
  GMainContext* context = g_main_context_ref_thread_default();
  g_source_attach(source, context);
  g_main_context_unref(context);
  return std::make_unique<GLibFrameTimer>(source);
}

}  // namespace glowmark
