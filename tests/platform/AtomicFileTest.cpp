#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "platform/AtomicFile.h"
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
  for (const auto& c : cases) {
    const std::optional<std::string> error = writeFileAtomically(c.file, "{}");
    ASSERT_TRUE(error.has_value()) << c.name;
    EXPECT_NE(error->find(c.file.string()), std::string::npos) << *error;
  }
  EXPECT_TRUE(fs::is_directory(temp.path() / "taken" / "inside"));
  // Only the folder the test made: no temporary file survived.
  EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace glowmark
