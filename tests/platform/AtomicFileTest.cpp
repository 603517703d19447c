#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "platform/AtomicFile.h"
#include "platform/ReplacedFile.h"
#include "tests/support/FileContents.h"
#include "tests/support/TempFolder.h"

namespace glowmark {
namespace {

namespace fs = std::filesystem;

TEST(AtomicFile, ReplacesTheWholeFileAndLeavesNothingElse) {
  testing::TempFolder temp;
  const fs::path file = temp.path() / "report.json";
  ASSERT_EQ(writeFileAtomically(file, "a much longer first version\n"), std::nullopt);
  ASSERT_EQ(writeFileAtomically(file, std::string("short\0binary", 12)), std::nullopt);
  EXPECT_EQ(testing::fileContents(file), std::string("short\0binary", 12));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 1);
}

// A reader that opened the file before it was replaced reads the old content whole, however many times it
// is replaced meanwhile; a link at the file's path is replaced, never what it leads to; and the mode does
// not depend on the process's mask.
TEST(AtomicFile, ReadersKeepTheWholeOldFileAndLinksAreReplacedNotFollowed) {
  testing::TempFolder temp;
  const fs::path file = temp.path() / "report.json";
  const std::string old(100000, 'o');
  ASSERT_EQ(writeFileAtomically(file, old), std::nullopt);
  std::ifstream reader(file, std::ios::binary);
  ASSERT_TRUE(reader.good());
  const mode_t mask = ::umask(077);
  for (const char* version : {"new\n", "newer\n", "newest\n"})
    ASSERT_EQ(writeFileAtomically(file, version), std::nullopt) << version;
  ::umask(mask);
  EXPECT_EQ(testing::fileContents(file), "newest\n");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  std::stringstream kept;
  kept << reader.rdbuf();
  EXPECT_EQ(kept.str(), old);

  const fs::path elsewhere = temp.path() / "elsewhere.json";
  ASSERT_EQ(writeFileAtomically(elsewhere, "left alone\n"), std::nullopt);
  const fs::path link = temp.path() / "link.json";
  fs::create_symlink(elsewhere, link);
  ASSERT_EQ(writeFileAtomically(link, "through the link\n"), std::nullopt);
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(testing::fileContents(link), "through the link\n");
  EXPECT_EQ(testing::fileContents(elsewhere), "left alone\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 3);
}

TEST(AtomicFile, AFailedWriteReportsWhyAndLeavesNoTrace) {
  testing::TempFolder temp;
  fs::create_directories(temp.path() / "taken" / "inside");
  const struct {
    const char* name;
    fs::path file;
  } cases[] = {
      {"missing folder", temp.path() / "missing" / "report.json"},
      {"a folder in the way", temp.path() / "taken"},
  };
  // The report's writer, which keeps a file for the next write, fails the same way.
  const std::function<std::optional<std::string>(const fs::path&)> writers[] = {
      [](const fs::path& file) { return writeFileAtomically(file, "{}"); },
      [](const fs::path& file) { return ReplacedFile(file).write("{}"); },
  };
  for (const auto& write : writers) {
    for (const auto& c : cases) {
      const std::optional<std::string> error = write(c.file);
      ASSERT_TRUE(error.has_value()) << c.name;
      EXPECT_NE(error->find(c.file.string()), std::string::npos) << *error;
    }
  }
  EXPECT_TRUE(fs::is_directory(temp.path() / "taken" / "inside"));
  // Only the folder the test made: no temporary file survived.
  EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace glowmark
