#include "platform/MainLoop.h"

#include <glib.h>

namespace glowmark {
namespace {

gboolean runJob(gpointer data) {
  // No exception may unwind through GLib.
  try {
    (*static_cast<Job*>(data))();
  } catch (...) {
  }
  return G_SOURCE_REMOVE;
}

void deleteJob(gpointer data) {
  delete static_cast<Job*>(data);
}

class MainLoopExecutor final : public Executor {
 public:
  void post(Job job) override {
    GSource* source = g_idle_source_new();
    // Default priority: posted work must not wait behind idle-priority redraws. Sources of one priority
    // are dispatched in the order they were attached, which keeps posting order.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, runJob, new Job(std::move(job)), deleteJob);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
  }
};

}  // namespace

std::shared_ptr<Executor> mainLoopExecutor() {
  return std::make_shared<MainLoopExecutor>();
}

}  // namespace glowmark
