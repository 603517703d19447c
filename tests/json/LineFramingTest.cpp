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
  for (const auto& c : cases) {
    std::string pending;
    std::vector<std::string> lines;
    for (const auto& chunk : c.chunks) {
      frameLines(pending, chunk, [&](std::string_view line, bool) { lines.emplace_back(line); });
      EXPECT_EQ(pending.find('\n'), std::string::npos);
    }
    EXPECT_EQ(lines, c.lines) << "after " << c.chunks.size() << " chunks, first " << c.chunks.front();
    EXPECT_EQ(pending, c.pending);
  }
}

TEST(LineFraming, EverySplitOfTheSameBytesGivesTheSameLines) {
  const std::string bytes = "first\nsecond line\n\nthird\nfragment";
  for (std::size_t split = 0; split <= bytes.size(); ++split) {
    std::string pending;
    std::vector<std::string> lines;
    auto collect = [&](std::string_view line, bool) { lines.emplace_back(line); };
    frameLines(pending, std::string_view(bytes).substr(0, split), collect);
    frameLines(pending, std::string_view(bytes).substr(split), collect);
    EXPECT_EQ(lines, (std::vector<std::string>{"first", "second line", "third"})) << "split at " << split;
    EXPECT_EQ(pending, "fragment");
  }
}

}  // namespace
}  // namespace glowmark
