#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "codex/SourceMonitor.h"
#include "tests/support/Descriptors.h"
#include "tests/support/TempFolder.h"

namespace glowmark {
namespace {

void write(const std::filesystem::path& path, std::string_view bytes,
           std::ios::openmode mode = std::ios::trunc) {
  std::ofstream out(path, std::ios::binary | mode);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good());
}

void append(const std::filesystem::path& path, std::string_view bytes) {
  write(path, bytes, std::ios::app);
}

void expectSame(const Transcript& actual, const Transcript& expected) {
  EXPECT_EQ(actual.offset, expected.offset);
  EXPECT_EQ(actual.pending, expected.pending);
  const Lifecycle& a = actual.lifecycle;
  const Lifecycle& e = expected.lifecycle;
  EXPECT_EQ(a.activity, e.activity);
  EXPECT_EQ(a.started, e.started);
  EXPECT_EQ(a.desktop, e.desktop);
  EXPECT_EQ(a.waitingCalls, e.waitingCalls);
  EXPECT_EQ(a.asyncQuestions, e.asyncQuestions);
  EXPECT_EQ(a.lastEvent, e.lastEvent);
  EXPECT_EQ(a.completionEvent, e.completionEvent);
  EXPECT_EQ(a.turnRunning, e.turnRunning);
  EXPECT_EQ(a.parseFailed, e.parseFailed);
}

class TranscriptTail : public ::testing::Test {
 protected:
  testing::TempFolder folder;
  SourceMonitor monitor{folder.path() / ".codex"};
  std::string path = (folder.path() / "rollout.jsonl").string();
};

TEST_F(TranscriptTail, NewPathStartsAtTheDatabaseOffsetAfterItsFirstLine) {
  struct Case {
    const char* name;
    std::string file;
    std::int64_t byteOffset;
    std::uint64_t offset;
    std::string pending;
  };
  const Case cases[] = {
      {"offset 0 reads everything", "h\nabcde", 0, 7, "abcde"},
      {"offset inside the file", "h\nabcde", 4, 7, "cde"},
      {"negative offset counts as 0", "h\nabcde", -5, 7, "abcde"},
      {"offset beyond the end starts over at 0", "h\nabcde", 100, 7, "abcde"},
      {"no line feed yet", "abc", 1, 3, "bc"},
      {"empty file", "", 0, 0, ""},
      {"offset exactly at the end", "h\nab\n", 5, 5, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SourceMonitor fresh(folder.path());
    write(path, c.file);
    auto transcript = fresh.refreshTranscript(path, c.byteOffset);
    ASSERT_TRUE(transcript);
    EXPECT_EQ(transcript->offset, c.offset);
    EXPECT_EQ(transcript->pending, c.pending);
    ASSERT_EQ(fresh.transcripts.count(path), 1u);
    expectSame(fresh.transcripts.at(path), *transcript);
  }
}

TEST_F(TranscriptTail, ShorterFileStartsOverAndRewrittenLongerFileGoesOn) {
  write(path, "h\nabcdef");
  ASSERT_EQ(monitor.refreshTranscript(path, 2)->pending, "abcdef");

  write(path, "h\nXY");  // shorter than the stored offset: replaced
  auto shorter = monitor.refreshTranscript(path, 0);
  ASSERT_TRUE(shorter);
  EXPECT_EQ(shorter->offset, 4u);
  EXPECT_EQ(shorter->pending, "XY");

  write(path, "Q\nQQQQ12");  // rewritten but not shorter: reading simply goes on from the offset
  auto longer = monitor.refreshTranscript(path, 0);
  ASSERT_TRUE(longer);
  EXPECT_EQ(longer->offset, 8u);
  EXPECT_EQ(longer->pending, "XYQQ12");
}

TEST_F(TranscriptTail, FileFailuresLeaveTheMapAsItWasAndCloseEverything) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> breakFile;
  };
  const Case cases[] = {
      {"missing", [](const auto& p) { std::filesystem::remove(p); }},
      {"a folder in its place",
       [](const auto& p) {
         std::filesystem::remove(p);
         std::filesystem::create_directory(p);
       }},
      {"a FIFO in its place",
       [](const auto& p) {
         std::filesystem::remove(p);
         ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool known : {false, true}) {
      SourceMonitor fresh(folder.path());
      std::filesystem::remove_all(path);
      write(path, "h\nabc");
      if (known) {
        ASSERT_TRUE(fresh.refreshTranscript(path, 0));
      }
      auto before = fresh.transcripts;
      c.breakFile(path);
      auto descriptors = testing::openDescriptors();

      EXPECT_FALSE(fresh.refreshTranscript(path, 0));
      EXPECT_EQ(testing::openDescriptors(), descriptors);
      ASSERT_EQ(fresh.transcripts.size(), before.size());
      if (known) expectSame(fresh.transcripts.at(path), before.at(path));

      // Readable again: the next refresh proceeds normally.
      std::filesystem::remove_all(path);
      write(path, "h\nabcd");
      auto recovered = fresh.refreshTranscript(path, 0);
      ASSERT_TRUE(recovered);
      EXPECT_EQ(recovered->pending, "abcd");
    }
  }
}

TEST_F(TranscriptTail, FileWithoutReadPermissionFailsForAnOrdinaryUser) {
  write(path, "h\nabc");
  ASSERT_TRUE(monitor.refreshTranscript(path, 0));
  append(path, "def");
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  ASSERT_EQ(chmod(folder.path().c_str(), 0755), 0);
  // Tests run as root, who reads anything: check in a child that gives up root first.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    bool failed = !monitor.refreshTranscript(path, 0);
    bool untouched =
        monitor.transcripts.at(path).pending == "abc" && monitor.transcripts.at(path).offset == 5;
    _exit(failed && untouched ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(TranscriptTail, LongLineWaitsInPendingUntilItsLineFeedArrives) {
  write(path, "h\n");
  ASSERT_TRUE(monitor.refreshTranscript(path, 0));
  const std::string piece(10 * 1024 * 1024, 'x');
  for (int i = 1; i <= 5; ++i) {
    append(path, piece);
    auto transcript = monitor.refreshTranscript(path, 0);
    ASSERT_TRUE(transcript);
    EXPECT_EQ(transcript->pending.size(), piece.size() * i);
  }
  append(path, "\nnext");
  auto done = monitor.refreshTranscript(path, 0);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->pending, "next");
  EXPECT_EQ(done->offset, 2 + 5 * piece.size() + 5);
}

}  // namespace
}  // namespace glowmark
