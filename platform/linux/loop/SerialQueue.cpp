#include "platform/SerialQueue.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/Diagnostics.h"

namespace glowmark {

struct SerialQueue::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Job> jobs;
  bool stopping = false;
};

namespace {

// The kernel keeps 15 characters of a thread's name. Every label starts with the same reverse-DNS prefix
// ("local.glowmark."), so a plain cut would name every queue alike in `top -H`: the first component goes,
// leaving "glowmark.lifecy" and "glowmark.contro".
std::string threadNameOf(const std::string& label) {
  const auto dot = label.find('.');
  const bool prefixed = dot != std::string::npos && label.find('.', dot + 1) != std::string::npos;
  return (prefixed ? label.substr(dot + 1) : label).substr(0, 15);
}

// An unprivileged thread may lower its priority but never raise it, so the two interactive qualities run
// at the default priority and the others give way to them: a nice value per thread (Linux applies
// setpriority to the one thread id), and batch scheduling for background work, which the scheduler
// then never lets preempt an interactive thread.
void applyQuality(QualityOfService quality) {
  int nice = 0;
  switch (quality) {
    case QualityOfService::userInteractive:
    case QualityOfService::userInitiated:
      return;
    case QualityOfService::utility:
      nice = 5;
      break;
    case QualityOfService::background: {
      nice = 10;
      const sched_param parameters{};
      pthread_setschedparam(pthread_self(), SCHED_BATCH, &parameters);
      break;
    }
  }
  // A refusal leaves the thread at the default priority, which only costs the other threads a little.
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice);
}

void runWorker(const std::shared_ptr<SerialQueue::State>& state, const std::string& name,
               QualityOfService quality) {
  pthread_setname_np(pthread_self(), name.c_str());
  applyQuality(quality);
  for (;;) {
    Job job;
    {
      std::unique_lock lock(state->mutex);
      state->wake.wait(lock, [&] { return state->stopping || !state->jobs.empty(); });
      if (state->stopping) return;
      job = std::move(state->jobs.front());
      state->jobs.pop_front();
    }
    try {
      job();
    } catch (...) {
      diagnoseCaught("a job on a serial queue");
    }
    // Released outside the lock: the job's captures may own this very queue.
    job = nullptr;
  }
}

}  // namespace

SerialQueue::SerialQueue(std::string label, QualityOfService quality)
    : label_(std::move(label)), quality_(quality), state_(std::make_shared<State>()) {
  thread_ = std::thread(
      [state = state_, name = threadNameOf(label_), quality] { runWorker(state, name, quality); });
}

SerialQueue::~SerialQueue() {
  {
    std::deque<Job> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->stopping = true;
      dropped.swap(state_->jobs);
    }
  }  // the jobs that never started are released here, before waiting for the running one
  state_->wake.notify_one();
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void SerialQueue::post(Job job) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return;
    state_->jobs.push_back(std::move(job));
  }
  state_->wake.notify_one();
}

}  // namespace glowmark
