/*
 * Checks that diagnose and diagnoseCaught turn text or a caught exception into one line for the
 * function stored in diagnosticSink, and produce nothing while no function is stored. A single
 * global Collected gathers those lines under its mutex and wakes waiters on each one. The fixture
 * empties it before each test and clears the sink afterwards, so no test sees another's lines. The
 * last test shows a job that throws on a SerialQueue worker reaching the sink from that worker
 * thread.
 */
#include "platform/Diagnostics.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/SerialQueue.h"

namespace glowmark {
namespace {

// The sink is a plain function, as the program's is: it collects lines for the test that installed it.
struct Collected {
  std::mutex mutex;
  std::condition_variable added;
  std::vector<std::string> lines;
};
Collected collected;

void collect(std::string_view line) {
  const std::lock_guard lock(collected.mutex);
  collected.lines.emplace_back(line);
  // Waking every waiter lets the queue test recheck its line count after each added line.
  collected.added.notify_all();
}

class Diagnostics : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::lock_guard lock(collected.mutex);
    collected.lines.clear();
  }
  // Without this, a later test that stores no sink would still see lines arrive.
  void TearDown() override { diagnosticSink.store(nullptr); }
  // Returns a copy taken under the lock, so callers compare without holding the mutex while a
  // worker may still append.
  static std::vector<std::string> lines() {
    const std::lock_guard lock(collected.mutex);
    return collected.lines;
  }
};

TEST_F(Diagnostics, NameWhatFailedAndWhyOnlyWhenSomeoneListens) {
  // Generic, so each call throws a different type from inside a real catch block: a
  // std::exception, std::bad_alloc and a plain int.
  const auto fail = [](auto thrown) {
    try {
      throw thrown;
    } catch (...) {
      diagnoseCaught("the step");
    }
  };
  // No sink is stored yet, so this failure must leave no line.
  fail(std::runtime_error("disk gone"));
  EXPECT_TRUE(lines().empty());

  diagnosticSink.store(&collect);
  fail(std::runtime_error("disk gone"));
  fail(std::bad_alloc());
  fail(42);
  diagnose("watch armed: %s", "/home/a/.codex");
  EXPECT_EQ(lines(),
            (std::vector<std::string>{
                "the step failed: disk gone", "the step failed: " + std::string(std::bad_alloc().what()),
                "the step failed: an exception of unknown type", "watch armed: /home/a/.codex"}));
}

TEST_F(Diagnostics, ALongLineIsCutNotOverrun) {
  diagnosticSink.store(&collect);
  const std::string path(5000, 'p');
  diagnose("watch armed: %s", path.c_str());
  ASSERT_EQ(lines().size(), 1u);
  // The 5013-character message arrives cut to 1023 characters, with its start kept.
  EXPECT_EQ(lines()[0].size(), 1023u);
  EXPECT_EQ(lines()[0].rfind("watch armed: pp", 0), 0u);
}

// A job that throws on a worker thread is reported from that thread, and the queue runs on.
TEST_F(Diagnostics, AFailedQueueJobIsReportedAndTheQueueGoesOn) {
  diagnosticSink.store(&collect);
  SerialQueue queue("test.diagnostics", QualityOfService::utility);
  queue.post([] { throw std::runtime_error("no database"); });
  queue.post([] { diagnose("after"); });
  // Waits on the same mutex and condition variable that collect uses; the predicate also covers
  // lines that landed before the wait began.
  std::unique_lock lock(collected.mutex);
  ASSERT_TRUE(
      collected.added.wait_for(lock, std::chrono::seconds(10), [] { return collected.lines.size() >= 2; }));
  EXPECT_EQ(collected.lines,
            (std::vector<std::string>{"a job on a serial queue failed: no database", "after"}));
}

}  // namespace
}  // namespace glowmark
