#include "platform/SerialQueue.h"

#include <pthread.h>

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

void runWorker(const std::shared_ptr<SerialQueue::State>& state, const std::string& name) {
  pthread_setname_np(pthread_self(), name.c_str());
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
  // Unprivileged threads cannot raise their priority on Linux, so the quality of service is kept as
  // information only and both queues run at the default priority.
  thread_ = std::thread([state = state_, name = label_.substr(0, 15)] { runWorker(state, name); });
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
