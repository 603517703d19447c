/*
 * Tests frameLines, which keeps its state in two variables the caller owns: a pending string
 * holding the unfinished tail and a skipping flag. Each call appends a chunk, passes every
 * complete line to the first callback without its line feed, and keeps the rest in pending. As the
 * cases show, empty lines are dropped, a carriage return stays part of the line, and a line longer
 * than the optional limit is reported once through the second callback and discarded.
 */
#include "json/LineFraming.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace glowmark {
namespace {

TEST(LineFraming, CompleteLinesComeOutOnceInOrderAndTheRestWaits) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    std::string pending;
  };
  const Case cases[] = {
      {{"a\nb\n"}, {"a", "b"}, ""},     {{"ab", "c\nd"}, {"abc"}, "d"},
      {{"a\n\n\nb\n"}, {"a", "b"}, ""}, {{"\n", "\n\n"}, {}, ""},
      {{"x", "\n"}, {"x"}, ""},         {{"a\r\n"}, {"a\r"}, ""},
      {{"", "a", ""}, {}, "a"},         {{"ab", "", "c", "\nx\n\ny"}, {"abc", "x"}, "y"},
      {{"a", "\n\nb"}, {"a"}, "b"},     {{std::string("n\0l\n", 4)}, {std::string("n\0l", 3)}, ""},
  };
  // Each case starts with empty pending and a cleared skipping flag, because frameLines keeps
  // nothing between calls except these two.
  for (const auto& c : cases) {
    std::string pending;
    bool skipping = false;
    std::vector<std::string> lines;
    for (const auto& chunk : c.chunks) {
      frameLines(
          pending, skipping, chunk, [&](std::string_view line, bool) { lines.emplace_back(line); }, [] {});
      // After every call, everything up to the last line feed has already been emitted or dropped,
      // so pending can never hold one.
      EXPECT_EQ(pending.find('\n'), std::string::npos);
    }
    EXPECT_EQ(lines, c.lines) << "after " << c.chunks.size() << " chunks, first " << c.chunks.front();
    EXPECT_EQ(pending, c.pending);
  }
}

TEST(LineFraming, EverySplitOfTheSameBytesGivesTheSameLines) {
  const std::string bytes = "first\nsecond line\n\nthird\nfragment";
  // Split runs up to and including the size, so the first and last splits give one call an empty
  // chunk. Split 5, for example, leaves "first" pending until the second call brings its line
  // feed.
  for (std::size_t split = 0; split <= bytes.size(); ++split) {
    std::string pending;
    bool skipping = false;
    std::vector<std::string> lines;
    auto collect = [&](std::string_view line, bool) { lines.emplace_back(line); };
    frameLines(pending, skipping, std::string_view(bytes).substr(0, split), collect, [] {});
    frameLines(pending, skipping, std::string_view(bytes).substr(split), collect, [] {});
    EXPECT_EQ(lines, (std::vector<std::string>{"first", "second line", "third"})) << "split at " << split;
    // The bytes end without a line feed, so "fragment" waits in pending and is never emitted.
    EXPECT_EQ(pending, "fragment");
  }
}

// Case "abcdefghij" ends with skipping set: the overlong line has no line feed yet, so frameLines
// drops bytes up to the next one instead of holding them. In "ok\nabc","defg","\nxy", "abc" waits
// until "defg" makes it 7 bytes, which is reported; "\nxy" ends the skip and leaves "xy" pending.
TEST(LineFraming, ALineLongerThanTheLimitIsReportedOnceAndNeverHeld) {
  // Limit 4: "abcd" still fits; "abcde" does not, whether it arrives whole or in pieces.
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    int overlong;
    std::string pending;
    bool skipping;
  };
  const Case cases[] = {
      {{"abcd\n"}, {"abcd"}, 0, "", false},
      {{"ab", "cd\n"}, {"abcd"}, 0, "", false},
      {{"abcde\nx\n"}, {"x"}, 1, "", false},
      {{"abcdefghij"}, {}, 1, "", true},
      {{"abc", "de", "fghij", "klm\nok\n"}, {"ok"}, 1, "", false},
      {{"ok\nabc", "defg", "\nxy"}, {"ok"}, 1, "xy", false},
      {{"abcdefg", "\n", "abcdefg\n"}, {}, 2, "", false},
  };
  for (const auto& c : cases) {
    std::string pending;
    bool skipping = false;
    int overlong = 0;
    std::vector<std::string> lines;
    std::size_t largest = 0;
    for (const auto& chunk : c.chunks) {
      frameLines(
          pending, skipping, chunk, [&](std::string_view line, bool) { lines.emplace_back(line); },
          [&] { ++overlong; }, 4);
      // The largest pending size seen after any chunk must stay within the limit of 4, which shows
      // a long line is never buffered, even when it arrives in pieces.
      largest = std::max(largest, pending.size());
    }
    EXPECT_EQ(lines, c.lines) << c.chunks.front();
    EXPECT_EQ(overlong, c.overlong) << c.chunks.front();
    EXPECT_EQ(pending, c.pending) << c.chunks.front();
    EXPECT_EQ(skipping, c.skipping) << c.chunks.front();
    EXPECT_LE(largest, 4u) << c.chunks.front();
  }
}

}  // namespace
}  // namespace glowmark
