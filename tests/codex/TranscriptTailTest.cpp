#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include "codex/SourceMonitor.h"
#include "tests/support/CodexFixture.h"
#include "tests/support/Descriptors.h"
#include "tests/support/TempFolder.h"

namespace glowmark {
namespace {

namespace record = testing::codexRecord;
const Date at = record::date("2026-12-16T22:44:46.123Z");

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
  EXPECT_EQ(actual.lifecycle, expected.lifecycle);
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
    ASSERT_EQ(fresh.transcripts().count(path), 1u);
    expectSame(fresh.transcripts().at(path), *transcript);
  }
}

TEST_F(TranscriptTail, ShorterOrRewrittenFileStartsOverAndGrownFileGoesOn) {
  // A watch reports an in-place rewrite as writes alone: the file kept open is read on, and the bytes
  // read again before the new ones must still tell.
  for (const RolloutNews news : {RolloutNews::unknown, RolloutNews::appended}) {
    SCOPED_TRACE(news == RolloutNews::unknown ? "path looked at" : "only appended, says the watch");
    SourceMonitor monitor(folder.path() / ".codex");
    // Told before each evaluation, as the controller does.
    const auto refresh = [&](std::int64_t byteOffset) {
      monitor.tellRolloutNews(path, news);
      return monitor.refreshTranscript(path, byteOffset);
    };
    // Every change truncates the same file in place (same inode) and writes it again.
    write(path, "h\nabcdef");
    ASSERT_EQ(refresh(2)->pending, "abcdef");

    write(path, "h\nXY");  // shorter than the stored offset: replaced
    auto shorter = refresh(0);
    ASSERT_TRUE(shorter);
    EXPECT_EQ(shorter->offset, 4u);
    EXPECT_EQ(shorter->pending, "XY");

    write(path, "h\nXY\nmore");  // the same bytes and then more: it grew, reading goes on
    auto grown = refresh(0);
    ASSERT_TRUE(grown);
    EXPECT_EQ(grown->offset, 9u);
    EXPECT_EQ(grown->pending, "more");

    write(path, "Q\nQQQQQQQ12");  // rewritten past the offset: read again from its start
    auto rewritten = refresh(0);
    ASSERT_TRUE(rewritten);
    EXPECT_EQ(rewritten->offset, 11u);
    EXPECT_EQ(rewritten->pending, "QQQQQQQ12");
  }
}

TEST_F(TranscriptTail, WhatTheWatchReportedDecidesWhetherThePathIsLookedAt) {
  // The followed file leaves its path and grows: only a run told it was appended to reads on from it.
  struct Case {
    RolloutNews news;
    bool read;
    std::uint64_t offset;
  };
  const std::string header = record::sessionMeta("chat", at) + "\n";
  const std::string started = record::taskStarted(at) + "\n";
  const std::string complete = record::taskComplete(at) + "\n";
  const Case cases[] = {
      {RolloutNews::unknown, false, 0},
      {RolloutNews::quiet, true, header.size() + started.size()},
      {RolloutNews::appended, true, header.size() + started.size() + complete.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.news));
    SourceMonitor monitor(folder.path() / ".codex");
    write(path, header + started);
    ASSERT_TRUE(monitor.refreshTranscript(path, 0));
    std::filesystem::rename(path, path + ".moved");
    append(path + ".moved", complete);
    monitor.tellRolloutNews(path, c.news);
    const auto after = monitor.refreshTranscript(path, 0);
    ASSERT_EQ(after.has_value(), c.read);
    if (!after) continue;
    EXPECT_EQ(after->offset, c.offset);
    EXPECT_EQ(after->lifecycle.activity,
              c.news == RolloutNews::appended ? Activity::idle : Activity::working);
    // Read up to date, it is quiet for the rest of the evaluation, until the caller tells it anew.
    append(path + ".moved", started);
    EXPECT_EQ(monitor.refreshTranscript(path, 0)->offset, c.offset);
  }
}

TEST_F(TranscriptTail, AFailedRefreshIsNeverTakenAsQuiet) {
  // The watch said nothing new, but what is kept is what was known before a failure, not the file now.
  write(path, record::sessionMeta("chat", at) + "\n" + record::taskStarted(at) + "\n");
  ASSERT_TRUE(monitor.refreshTranscript(path, 0));
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  ASSERT_FALSE(monitor.refreshTranscript(path, 0));
  monitor.tellRolloutNews(path, RolloutNews::quiet);
  EXPECT_FALSE(monitor.refreshTranscript(path, 0));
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
      auto before = fresh.transcripts();
      c.breakFile(path);
      auto descriptors = testing::openDescriptors();

      EXPECT_FALSE(fresh.refreshTranscript(path, 0));
      EXPECT_EQ(testing::openDescriptors(), descriptors);
      ASSERT_EQ(fresh.transcripts().size(), before.size());
      if (known) expectSame(fresh.transcripts().at(path), before.at(path));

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
  // A file kept open stays readable whatever its mode becomes, as for any reader: the mode counts when
  // the file is opened again, here after it stopped being followed.
  monitor.releaseUnfollowedFiles();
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
        monitor.transcripts().at(path).pending == "abc" && monitor.transcripts().at(path).offset == 5;
    _exit(failed && untouched ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(TranscriptTail, LongLineWaitsInPendingUntilItsLineFeedArrives) {
  write(path, record::sessionMeta("chat", at) + "\n" + record::taskStarted(at) + "\n");
  ASSERT_TRUE(monitor.refreshTranscript(path, 0));
  std::string line = record::message(at, "assistant", "@");
  line.replace(line.find('@'), 1, std::string(50u << 20, 'x'));
  const std::size_t piece = line.size() / 3 + 1;
  for (std::size_t from = 0; from < line.size(); from += piece) {
    append(path, std::string_view(line).substr(from, piece));
    auto transcript = monitor.refreshTranscript(path, 0);
    ASSERT_TRUE(transcript);
    EXPECT_EQ(transcript->pending.size(), std::min(from + piece, line.size()));
    EXPECT_FALSE(transcript->lifecycle.parseFailed) << "a fragment must never be interpreted";
  }
  append(path, "\n" + record::askUser(at, "call_1") + "\n");
  auto done = monitor.refreshTranscript(path, 0);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->pending, "");
  EXPECT_EQ(done->offset, std::filesystem::file_size(path));
  EXPECT_FALSE(done->lifecycle.parseFailed);
  EXPECT_EQ(done->lifecycle.activity, Activity::waiting);
}

TEST_F(TranscriptTail, FirstLineIsReadWhateverItsLengthEvenWhenTailingStartsLater) {
  for (std::size_t size : {65'535u, 65'536u, 65'537u, 200'000u}) {
    SCOPED_TRACE(size);
    SourceMonitor fresh(folder.path());
    const std::string meta = record::sessionMeta("chat", at, "Codex Desktop", size);
    ASSERT_EQ(meta.size(), size);
    const std::string started = record::taskStarted(at);
    write(path, meta + "\n" + started + "\n");
    auto transcript = fresh.refreshTranscript(path, static_cast<std::int64_t>(meta.size() + 1));
    ASSERT_TRUE(transcript);
    EXPECT_TRUE(transcript->lifecycle.desktop);
    EXPECT_EQ(transcript->lifecycle.activity, Activity::working);
    EXPECT_EQ(transcript->offset, meta.size() + 1 + started.size() + 1);
  }

  // A first line still being written teaches nothing yet; tailing keeps the fragment.
  SourceMonitor fresh(folder.path());
  write(path, record::sessionMeta("chat", at, "Codex Desktop", 100'000).substr(0, 70'000));
  auto partial = fresh.refreshTranscript(path, 0);
  ASSERT_TRUE(partial);
  EXPECT_FALSE(partial->lifecycle.desktop);
  EXPECT_FALSE(partial->lifecycle.parseFailed);
  EXPECT_EQ(partial->pending.size(), 70'000u);
}

TEST_F(TranscriptTail, ReplacedShorterFileStartsWithAFreshLifecycle) {
  write(path, record::sessionMeta("chat", at) + "\n" + record::taskStarted(at) + "\nnot json\n");
  auto broken = monitor.refreshTranscript(path, 0);
  ASSERT_TRUE(broken);
  ASSERT_TRUE(broken->lifecycle.parseFailed);

  write(path, record::sessionMeta("chat", at, "codex_exec") + "\n");
  auto replaced = monitor.refreshTranscript(path, 0);
  ASSERT_TRUE(replaced);
  EXPECT_FALSE(replaced->lifecycle.parseFailed);
  EXPECT_FALSE(replaced->lifecycle.desktop);
  EXPECT_EQ(replaced->lifecycle.activity, Activity::idle);
}

TEST_F(TranscriptTail, TailingALongRolloutMatchesInterpretingEachLine) {
  // Lines of every length land on every position of the 64 KiB reads, the last one exactly at the end.
  std::vector<std::string> lines = {record::sessionMeta("chat", at)};
  for (int i = 0; i < 400; ++i) {
    Date when = at + std::chrono::seconds(i);
    std::string callId = "call_" + std::to_string(i);
    switch (i % 5) {
      case 0:
        lines.push_back(record::taskStarted(when));
        break;
      case 1:
        lines.push_back(record::askUserAsync(when, callId, 2));
        break;
      case 2:
        lines.push_back(
            record::message(when, "assistant", std::string(static_cast<std::size_t>(i) * 331 % 9000, 'a')));
        break;
      case 3:
        lines.push_back(record::questionReply(when, "call_" + std::to_string(i - 2), i % 2));
        break;
      default:
        lines.push_back(i % 10 == 4 ? record::taskComplete(when) : record::tokenCount(when));
    }
  }
  Lifecycle expected;
  std::string bytes;
  for (const auto& line : lines) {
    expected.ingest(line);
    bytes += line + "\n";
  }
  ASSERT_GT(bytes.size(), 4 * SourceMonitor::readSize);
  write(path, bytes);
  auto transcript = monitor.refreshTranscript(path, 0);
  ASSERT_TRUE(transcript);
  EXPECT_EQ(transcript->offset, bytes.size());
  EXPECT_EQ(transcript->pending, "");
  EXPECT_FALSE(expected.parseFailed);
  EXPECT_EQ(expected.activity, Activity::waiting);
  // The first line is read twice (header, then tailing from 0); interpreting it again changes nothing.
  EXPECT_EQ(transcript->lifecycle, expected);
}

TEST_F(TranscriptTail, AFollowedRolloutKeepsOneDescriptorUntilItIsLeft) {
  const auto targets = [](const std::multiset<std::string>& open, const std::string& path) {
    return open.count(path) + open.count(path + " (deleted)");
  };
  write(path, record::sessionMeta("chat", at) + "\n");
  ASSERT_TRUE(monitor.refreshTranscript(path, 0));
  monitor.startEvaluation();
  monitor.follow(path);
  monitor.releaseUnfollowedFiles();
  EXPECT_EQ(targets(testing::openDescriptors(), path), 1u);

  // Appends are read through the kept descriptor; none is opened beside it.
  append(path, record::taskStarted(at) + "\n");
  EXPECT_EQ(monitor.refreshTranscript(path, 0)->lifecycle.activity, Activity::working);
  EXPECT_EQ(targets(testing::openDescriptors(), path), 1u);

  // Another file at the path: the old one is let go as soon as the new one is read.
  write(path + ".new", record::sessionMeta("chat", at) + "\n" + record::taskComplete(at) + "\n");
  std::filesystem::rename(path + ".new", path);
  EXPECT_EQ(monitor.refreshTranscript(path, 0)->lifecycle.activity, Activity::idle);
  EXPECT_EQ(targets(testing::openDescriptors(), path), 1u);

  // No longer followed: closed.
  monitor.startEvaluation();
  monitor.releaseUnfollowedFiles();
  EXPECT_EQ(targets(testing::openDescriptors(), path), 0u);
}

TEST_F(TranscriptTail, ManyFollowedRolloutsNeverHoldMoreThanTheBoundOfDescriptors) {
  const auto before = testing::openDescriptors().size();
  const std::size_t chats = SourceMonitor::maxHeldFiles + 20;
  for (std::size_t index = 0; index < chats; ++index) {
    const std::string rollout = (folder.path() / ("r" + std::to_string(index))).string();
    write(rollout, record::sessionMeta("chat", at) + "\n" + record::taskStarted(at) + "\n");
    ASSERT_TRUE(monitor.refreshTranscript(rollout, 0));
    monitor.follow(rollout);
  }
  monitor.releaseUnfollowedFiles();
  EXPECT_EQ(testing::openDescriptors().size(), before + SourceMonitor::maxHeldFiles);
  // Those past the bound are still read, opened for each read.
  const std::string last = (folder.path() / ("r" + std::to_string(chats - 1))).string();
  append(last, record::taskComplete(at) + "\n");
  EXPECT_EQ(monitor.refreshTranscript(last, 0)->lifecycle.activity, Activity::idle);
  EXPECT_EQ(testing::openDescriptors().size(), before + SourceMonitor::maxHeldFiles);
}

TEST_F(TranscriptTail, AnotherFileAtThePathIsReadFromItsStart) {
  // The replacement is longer than what was read, so its size alone does not show the change, and the
  // old read position lies inside its first line.
  const std::string first = record::sessionMeta("chat", at) + "\n" + record::taskStarted(at) + "\n";
  const std::string second =
      record::sessionMeta("chat", at, "Codex Desktop", 30'000) + "\n" + record::taskStarted(at) + "\n" +
      record::message(at, "assistant", std::string(3000, 'a')) + "\n" + record::taskComplete(at) + "\n";
  Lifecycle expected;
  expected.ingest(record::sessionMeta("chat", at, "Codex Desktop", 30'000));
  for (std::size_t start = 0, feed; (feed = second.find('\n', start)) != std::string::npos;
       start = feed + 1) {
    expected.ingest(std::string_view(second).substr(start, feed - start));
  }
  ASSERT_EQ(expected.activity, Activity::idle);
  struct Case {
    const char* name;
    std::function<void(const std::string&)> replace;
  };
  const Case cases[] = {
      {"renamed over it",
       [&](const std::string& target) {
         write(target + ".new", second);
         std::filesystem::rename(target + ".new", target);
       }},
      {"truncated and written again",
       [&](const std::string& target) {
         ASSERT_EQ(::truncate(target.c_str(), 0), 0);
         append(target, second);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SourceMonitor fresh(folder.path());
    write(path, first);
    auto before = fresh.refreshTranscript(path, 0);
    ASSERT_TRUE(before);
    ASSERT_EQ(before->lifecycle.activity, Activity::working);

    c.replace(path);
    auto after = fresh.refreshTranscript(path, 0);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->offset, second.size());
    EXPECT_EQ(after->pending, "");
    EXPECT_EQ(after->lifecycle, expected);
  }
}

TEST_F(TranscriptTail, AHalfWrittenFirstLineIsReadAgainUntilItIsComplete) {
  // The row already points past the first line, as it does once a turn has started.
  const std::string meta = record::sessionMeta("chat", at, "Codex Desktop", 100'000);
  const std::string started = record::taskStarted(at);
  write(path, meta.substr(0, 70'000));
  const auto byteOffset = static_cast<std::int64_t>(meta.size() + 1);
  auto partial = monitor.refreshTranscript(path, byteOffset);
  ASSERT_TRUE(partial);
  EXPECT_FALSE(partial->lifecycle.desktop);
  EXPECT_FALSE(partial->headerRead);

  append(path, meta.substr(70'000) + "\n" + started + "\n");
  auto complete = monitor.refreshTranscript(path, byteOffset);
  ASSERT_TRUE(complete);
  EXPECT_TRUE(complete->headerRead);
  EXPECT_TRUE(complete->lifecycle.desktop);
  EXPECT_FALSE(complete->lifecycle.parseFailed);
  EXPECT_EQ(complete->lifecycle.activity, Activity::working);
}

std::size_t peakResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
  }
  return 0;
}

TEST_F(TranscriptTail, ALineBeyondTheLimitIsSkippedWithoutBeingHeld) {
  // Two gigabytes of zeros after the first line, and then a readable line: as a sparse file, nothing of
  // it is on disk.
  const std::string meta = record::sessionMeta("chat", at);
  write(path, meta + "\n");
  const std::uint64_t zeros = std::uint64_t{2} << 30;
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(meta.size() + 1 + zeros)), 0);
  append(path, "\n" + record::taskStarted(at) + "\n");
  // Peak memory counts from here.
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::size_t peakBefore = peakResidentKiB();

  // A first line that never ends within the limit is unreadable too; tailing starts at its end here.
  const std::string zerosFirst = (folder.path() / "zeros.jsonl").string();
  write(zerosFirst, "");
  ASSERT_EQ(::truncate(zerosFirst.c_str(), static_cast<off_t>(zeros)), 0);
  auto headless = monitor.refreshTranscript(zerosFirst, static_cast<std::int64_t>(zeros));
  ASSERT_TRUE(headless);
  EXPECT_TRUE(headless->headerRead);
  EXPECT_TRUE(headless->lifecycle.parseFailed);

  auto transcript = monitor.refreshTranscript(path, 0);
  ASSERT_TRUE(transcript);
  EXPECT_EQ(transcript->offset, std::filesystem::file_size(path));
  EXPECT_TRUE(transcript->pending.empty());
  EXPECT_FALSE(transcript->skippingLine);
  EXPECT_TRUE(transcript->lifecycle.desktop);
  EXPECT_TRUE(transcript->lifecycle.parseFailed);
  // The line after the skipped one is read.
  EXPECT_EQ(transcript->lifecycle.activity, Activity::working);
  // At most a line's limit is held at once, with its growth's copy: far below the file.
  const std::size_t grownMiB = (peakResidentKiB() - peakBefore) / 1024;
  EXPECT_LT(grownMiB, 512u);
  RecordProperty("PeakGrowthMiB", std::to_string(grownMiB));
}

TEST(Transcript, ConsumeInterpretsLinesInFileOrderAcrossChunks) {
  const std::string bytes = record::taskStarted(at) + "\n\n" + record::askUser(at, "call_1") + "\n" +
                            record::functionCallOutput(at, "call_1", "{}") + "\n";
  const std::size_t splits[] = {1, bytes.find('\n'), bytes.find('\n') + 1, bytes.size() / 2,
                                bytes.size() - 1};
  for (std::size_t split : splits) {
    Transcript transcript;
    transcript.consume(std::string_view(bytes).substr(0, split));
    transcript.consume(std::string_view(bytes).substr(split));
    EXPECT_EQ(transcript.lifecycle.activity, Activity::working) << "split at " << split;
    EXPECT_FALSE(transcript.lifecycle.parseFailed);
    EXPECT_EQ(transcript.lifecycle.lastEvent, at);
    EXPECT_EQ(transcript.pending, "");
  }
  Transcript waiting;
  waiting.consume(bytes.substr(0, bytes.rfind('\n', bytes.size() - 2) + 1) + "{\"type\":");
  EXPECT_EQ(waiting.lifecycle.activity, Activity::waiting);
  EXPECT_EQ(waiting.pending, "{\"type\":");
}

}  // namespace
}  // namespace glowmark
