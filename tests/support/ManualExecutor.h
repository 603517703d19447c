#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>

#include "platform/Executor.h"

namespace glowmark::testing {

// Keeps posted jobs until the test runs them, so that a test chooses every interleaving.
class ManualExecutor final : public Executor {
 public:
  void post(Job job) override {
    if (onPost) onPost();
    jobs_.push_back(std::move(job));
  }

  // Kept apart from the ordinary jobs until the test lets the time pass.
  void postAfter(std::chrono::milliseconds, Job job) override { delayed_.push_back(std::move(job)); }
  std::size_t delayed() const { return delayed_.size(); }
  // The time of every delayed job passes: they join the ordinary jobs.
  void elapse() {
    for (Job& job : delayed_) post(std::move(job));
    delayed_.clear();
  }

  // Called at every post, before the job is kept: lets a test see the order of posts among other steps.
  std::function<void()> onPost;

  std::size_t pending() const { return jobs_.size(); }

  // Runs the oldest job; false when there was none.
  bool runOne() {
    if (jobs_.empty()) return false;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    job();
    return true;
  }

  // Drops the jobs that have not run. Jobs may hold their poster, which may hold this executor: a test
  // that leaves jobs behind clears them to break that cycle.
  void clear() {
    std::deque<Job>().swap(jobs_);
    std::deque<Job>().swap(delayed_);
  }

  // Runs jobs, including those posted meanwhile, until none is left.
  void runAll() {
    while (runOne()) {
    }
  }

 private:
  std::deque<Job> jobs_;
  std::deque<Job> delayed_;
};

}  // namespace glowmark::testing
