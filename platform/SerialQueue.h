#pragma once

#include <memory>
#include <string>
#include <thread>

#include "platform/Executor.h"

namespace glowmark {

// How much the work may yield to other threads: the interactive qualities run at the default priority,
// utility and background work at lower ones.
enum class QualityOfService { userInteractive, userInitiated, utility, background };

// One worker thread that runs the posted jobs one at a time, in posting order, at the priority of its
// quality. The thread carries the label as its name, without a leading reverse-DNS component
// ("local.glowmark.controls" runs as "glowmark.contro": the kernel keeps 15 characters).
//
// Destruction lets the job in progress finish, drops the jobs that have not started, and joins the
// thread. Dropping rather than draining keeps destruction quick: whoever still waited for a queued job's
// result would hold that job's owner alive, and then the queue would not be destroyed. A queue destroyed
// from its own worker (a job released the last reference to the queue's owner) detaches instead: the
// worker then leaves its loop on its own.
class SerialQueue final : public Executor {
 public:
  SerialQueue(std::string label, QualityOfService quality);
  ~SerialQueue() override;
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void post(Job job) override;

  const std::string& label() const { return label_; }
  QualityOfService quality() const { return quality_; }

  struct State;  // shared with the worker thread

 private:
  std::string label_;
  QualityOfService quality_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace glowmark
