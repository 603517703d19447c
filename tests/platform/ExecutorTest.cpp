/*
 * Checks the ordering, threading and teardown promises of the two executors. mainLoopExecutor runs
 * posted jobs only when the main loop is iterated, in posting order from any thread. A SerialQueue
 * runs jobs one at a time on its own named thread at a priority set by its QualityOfService. When
 * the queue is destroyed it finishes the running job and drops the queued ones. Every cross-thread
 * wait is bounded by hardLimit, so a hang fails the test instead of blocking it, and ReleaseSignal
 * shows when a dropped job's closure was destroyed.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/MainLoop.h"
#include "platform/SerialQueue.h"
#include "tests/support/RunMainLoop.h"

namespace glowmark {
namespace {

using namespace std::chrono_literals;
using testing::runMainLoopUntil;

constexpr auto hardLimit = 20s;

// Linux thread names hold at most 15 characters plus the terminator, hence the 16-byte buffer.
std::string currentThreadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Fulfils a promise when destroyed: shows that a job was released.
struct ReleaseSignal {
  explicit ReleaseSignal(std::promise<void>& released) : released(&released) {}
  ReleaseSignal(const ReleaseSignal&) = delete;
  // The copy is deleted, so the closures share one instance through a shared_ptr and set_value
  // runs once, when the last reference goes.
  ~ReleaseSignal() { released->set_value(); }
  std::promise<void>* released;
};

TEST(MainLoopExecutor, RunsJobsLaterInPostingOrderFromAnyThread) {
  auto main = mainLoopExecutor();
  // Not atomic: jobs run only on this thread inside runMainLoopUntil; the poster thread only
  // posts.
  std::vector<int> order;
  main->post([&] {
    order.push_back(1);
    // A job posted by a job runs after it, never inline.
    main->post([&] { order.push_back(5); });
    order.push_back(2);
  });
  std::thread poster([&] { main->post([&] { order.push_back(3); }); });
  poster.join();
  // Job 4 must still run after this throw, which shows the exception stops at the job.
  main->post([] { throw std::runtime_error("must not escape the loop"); });
  main->post([&] { order.push_back(4); });
  // Even jobs posted from the main thread wait for the loop to be iterated.
  EXPECT_TRUE(order.empty());
  ASSERT_TRUE(runMainLoopUntil([&] { return order.size() == 5; }));
  // Job 5 was posted inside job 1 after 3 and 4 were queued, so it runs last.
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(SerialQueue, RunsJobsOneAtATimeInOrderOnItsNamedThread) {
  // Each name drops a leading "local." and keeps 15 characters: "local.glowmark.lifecycle" becomes
  // "glowmark.lifecycle", cut to "glowmark.lifecy".
  const std::vector<std::pair<std::string, std::string>> labels = {
      {"local.glowmark.lifecycle", "glowmark.lifecy"},
      {"local.glowmark.controls", "glowmark.contro"},
      {"glowmark.sound", "glowmark.sound"},
      {"short", "short"}};
  for (const auto& [label, expectedName] : labels) {
    SCOPED_TRACE(label);
    std::vector<int> order;  // touched by the worker only until `done` is fulfilled
    std::set<std::thread::id> threads;
    std::string name;
    // Counts the jobs in progress, so a nonzero count on entry means two jobs overlapped.
    std::atomic<int> inside = 0;
    std::atomic<bool> overlapped = false;
    std::promise<void> done;
    SerialQueue queue(label, QualityOfService::userInitiated);
    EXPECT_EQ(queue.label(), label);
    for (int index = 0; index < 200; ++index) {
      queue.post([&, index] {
        if (inside.fetch_add(1) != 0) overlapped = true;
        order.push_back(index);
        threads.insert(std::this_thread::get_id());
        name = currentThreadName();
        inside.fetch_sub(1);
      });
    }
    // On a serial queue this runs after all 200 jobs, so once it fires the test can read their
    // plain variables.
    queue.post([&] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(hardLimit), std::future_status::ready);
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(order.size(), 200u);
    for (int index = 0; index < 200; ++index) EXPECT_EQ(order[index], index);
    EXPECT_EQ(threads.size(), 1u);
    // Jobs must run on the worker, not on the thread that posted them.
    EXPECT_NE(*threads.begin(), std::this_thread::get_id());
    EXPECT_EQ(name, expectedName);
  }
}

TEST(SerialQueue, RunsAtThePriorityOfItsQuality) {
  // Linux keeps a nice value per thread, so this reads the test thread's own value as the
  // baseline.
  const int base = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  struct Case {
    QualityOfService quality;
    int nice;
    int policy;
  };
  // A thread may only lower its priority: a test run already niced further keeps its own value.
  const Case cases[] = {{QualityOfService::userInteractive, base, SCHED_OTHER},
                        {QualityOfService::userInitiated, base, SCHED_OTHER},
                        {QualityOfService::utility, std::max(base, 5), SCHED_OTHER},
                        {QualityOfService::background, std::max(base, 10), SCHED_BATCH}};
  for (const auto& [quality, nice, policy] : cases) {
    SCOPED_TRACE(static_cast<int>(quality));
    std::promise<std::pair<int, int>> seen;
    SerialQueue queue("priority", quality);
    queue.post([&] {
      // Read on the worker itself: its own nice value by thread id, and its policy through
      // sched_getscheduler(0).
      seen.set_value({getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())), sched_getscheduler(0)});
    });
    auto future = seen.get_future();
    ASSERT_EQ(future.wait_for(hardLimit), std::future_status::ready);
    EXPECT_EQ(future.get(), std::make_pair(nice, policy));
  }
}

TEST(SerialQueue, DestructionFinishesTheRunningJobAndDropsTheQueuedOnes) {
  auto queue = std::make_unique<SerialQueue>("drop", QualityOfService::utility);
  // started says job 1 is running, release lets it return, and queuedReleased fires when job 2's
  // closure is destroyed.
  std::promise<void> started, release, queuedReleased;
  std::atomic<bool> finished = false, queuedRan = false;
  queue->post([&] {
    started.set_value();
    release.get_future().wait();
    finished = true;
  });
  // The closure holds the only reference to the signal, so it fires only when the queue destroys
  // this job, run or not.
  queue->post([&, signal = std::make_shared<ReleaseSignal>(queuedReleased)] { queuedRan = true; });
  ASSERT_EQ(started.get_future().wait_for(hardLimit), std::future_status::ready);

  // Reset on another thread because the destructor blocks until job 1 returns, and this thread
  // must still send release.
  std::thread destroyer([&] { queue.reset(); });
  // The queued job is released before the destructor waits for the running one.
  ASSERT_EQ(queuedReleased.get_future().wait_for(hardLimit), std::future_status::ready);
  // Only after the drop is seen may job 1 finish, which lets the destructor return.
  release.set_value();
  destroyer.join();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(queuedRan);
}

TEST(SerialQueue, CanBeDestroyedByItsOwnJob) {
  // The last reference to a queue's owner may go inside one of its jobs.
  auto queue = std::make_unique<SerialQueue>("self", QualityOfService::background);
  std::promise<void> posted, queuedReleased;
  std::atomic<bool> queuedRan = false;
  queue->post([&] {
    // Waiting here makes sure job 2 is queued before the queue is destroyed.
    posted.get_future().wait();
    // This destructor runs on the queue's own worker, so the test passes only if it does not wait
    // for that thread to end.
    queue.reset();
  });
  queue->post([&, signal = std::make_shared<ReleaseSignal>(queuedReleased)] { queuedRan = true; });
  posted.set_value();
  // The queued job must be released without running, even when its own queue's job ended the
  // queue.
  ASSERT_EQ(queuedReleased.get_future().wait_for(hardLimit), std::future_status::ready);
  EXPECT_FALSE(queuedRan);
}

}  // namespace
}  // namespace glowmark
