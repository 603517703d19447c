#include "platform/MainLoop.h"

#include <glib-unix.h>
#include <glib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <mutex>

#include "platform/Diagnostics.h"

namespace glowmark {
namespace {

// The main loop's job queue: the jobs wait under our own mutex and an eventfd wakes the loop. Other
// threads thus never touch GLib's sources, and the hand-over stays visible to thread checkers, which
// cannot see inside GLib's own locking. There is one main context per process, so there is one queue;
// it is never destroyed, because jobs may still be waiting when the program ends.
class MainQueue {
 public:
  static MainQueue& instance() {
    static MainQueue* const queue = new MainQueue;
    return *queue;
  }

  void post(Job job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    const std::uint64_t one = 1;
    // The counter cannot overflow in practice; a failed write would only delay the job to the next wake.
    [[maybe_unused]] const auto written = write(fd_, &one, sizeof one);
  }

 private:
  MainQueue() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    GSource* source = g_unix_fd_source_new(fd_, G_IO_IN);
    g_source_set_callback(source, G_SOURCE_FUNC(dispatch), this, nullptr);
    // Spares GLib's wake-ups around each dispatch (see the file watcher); jobs never run a nested loop.
    g_source_set_can_recurse(source, TRUE);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
  }

  static gboolean dispatch(gint, GIOCondition, gpointer data) {
    static_cast<MainQueue*>(data)->runWaitingJobs();
    return G_SOURCE_CONTINUE;
  }

  void runWaitingJobs() {
    std::uint64_t count = 0;
    [[maybe_unused]] const auto read = ::read(fd_, &count, sizeof count);
    // Only the jobs waiting now: jobs they post run at the next dispatch, after other ready sources.
    std::size_t waiting = 0;
    {
      std::lock_guard lock(mutex_);
      waiting = jobs_.size();
    }
    for (; waiting > 0; --waiting) {
      Job job;
      {
        std::lock_guard lock(mutex_);
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // No exception may unwind through GLib.
      try {
        job();
      } catch (...) {
        diagnoseCaught("a main-loop job");
      }
    }
  }

  int fd_;
  std::mutex mutex_;
  std::deque<Job> jobs_;
};

class MainLoopExecutor final : public Executor {
 public:
  void post(Job job) override { MainQueue::instance().post(std::move(job)); }
  // The timeout only hands the job to the queue, where it runs like any other.
  void postAfter(std::chrono::milliseconds delay, Job job) override {
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
        [](gpointer data) -> gboolean {
          MainQueue::instance().post(std::move(*static_cast<Job*>(data)));
          return G_SOURCE_REMOVE;
        },
        new Job(std::move(job)), [](gpointer data) { delete static_cast<Job*>(data); });
  }
};

}  // namespace

Subscription runOnceAfter(std::chrono::milliseconds delay, Job job) {
  GSource* source = g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(0, delay.count())));
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        // Taken out first: the job may end its own subscription, which destroys the source.
        const Job run = std::move(*static_cast<Job*>(data));
        try {
          if (run) run();
        } catch (...) {
          diagnoseCaught("a main-loop timer");
        }
        return G_SOURCE_REMOVE;
      },
      new Job(std::move(job)), [](gpointer data) { delete static_cast<Job*>(data); });
  g_source_attach(source, g_main_context_default());
  return Subscription([source] {
    g_source_destroy(source);
    g_source_unref(source);
  });
}

std::shared_ptr<Executor> mainLoopExecutor() {
  MainQueue::instance();  // created on the calling (main) thread
  return std::make_shared<MainLoopExecutor>();
}

}  // namespace glowmark
