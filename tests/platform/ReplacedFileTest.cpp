/*
 * Tests ReplacedFile, which puts each version at a path by swapping a whole file into place and
 * keeping the previous file beside it for the next write. The checks are that a reader never sees
 * a mixed version, that the mode is 0644 whatever the umask, and that at most two entries exist
 * while the object lives and one after it is destroyed. Writing content the kept file still holds
 * brings that file back rather than writing it again. Edits, removals or a symlink made from
 * outside are replaced on the next write and never written through.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ReplacedFile.h"
#include "tests/support/FileContents.h"
#include "tests/support/TempFolder.h"

namespace glowmark {
namespace {

namespace fs = std::filesystem;

// Counts every entry in the folder, so the kept file shows up alongside the report.
std::size_t entries(const fs::path& folder) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// Yields 0 when stat fails, for example when the file is gone.
ino_t inodeOf(const fs::path& file) {
  struct stat info {};
  return ::stat(file.c_str(), &info) == 0 ? info.st_ino : 0;
}

// This is mode 0644, expected no matter what umask is in force.
constexpr fs::perms readableByAll =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;

TEST(ReplacedFile, EveryVersionIsWholeAndOnlyTheFileStaysBehind) {
  testing::TempFolder temp;
  const fs::path file = temp.path() / "report.json";
  {
    ReplacedFile report(file);
    // Under umask 077, a mode taken from the umask would be 0600, so this shows the mode is set
    // explicitly; the old mask is restored afterwards.
    const mode_t mask = ::umask(077);
    // Lengths alternate long and short so a short version lands on a longer kept file and must not
    // leave its tail behind; "x\0y" keeps its embedded NUL because its length is given as 3.
    for (const std::string& version : {std::string(5000, 'l'), std::string("short"), std::string(3000, 'm'),
                                       std::string("x\0y", 3), std::string(7000, 'n')}) {
      ASSERT_EQ(report.write(version), std::nullopt);
      EXPECT_EQ(testing::fileContents(file), version);
      EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, readableByAll);
      EXPECT_LE(entries(temp.path()), 2u) << "the file and the one kept for the next write";
    }
    ::umask(mask);
  }
  EXPECT_EQ(entries(temp.path()), 1u);
}

// The kept file is written over only when nobody has it open: a reader that opened the report keeps
// what it opened, however often it is replaced meanwhile.
TEST(ReplacedFile, ReadersKeepTheWholeVersionTheyOpened) {
  testing::TempFolder temp;
  const fs::path file = temp.path() / "report.json";
  ReplacedFile report(file);
  std::vector<std::string> versions;
  for (int index = 0; index < 8; ++index)
    versions.push_back(std::string(2000 + index * 100, char('a' + index)));
  std::vector<std::ifstream> readers;
  for (const std::string& version : versions) {
    ASSERT_EQ(report.write(version), std::nullopt);
    // Each open stream pins the file written just before it, so the kept file is in use at every
    // later write.
    readers.emplace_back(file, std::ios::binary);
  }
  for (std::size_t index = 0; index < versions.size(); ++index) {
    std::stringstream kept;
    kept << readers[index].rdbuf();
    EXPECT_EQ(kept.str(), versions[index]) << "version " << index;
  }
  EXPECT_EQ(testing::fileContents(file), versions.back());
}

TEST(ReplacedFile, ContentTheKeptFileStillHoldsGoesBackUnwritten) {
  testing::TempFolder temp;
  const fs::path file = temp.path() / "tile.png";
  ReplacedFile report(file);
  ASSERT_EQ(report.write("idle"), std::nullopt);
  const ino_t idle = inodeOf(file);
  ASSERT_EQ(report.write("working"), std::nullopt);
  const ino_t working = inodeOf(file);
  // The kept file still holds "idle", so it is swapped back in and the first inode returns.
  ASSERT_EQ(report.write("idle"), std::nullopt);
  EXPECT_EQ(inodeOf(file), idle);
  ASSERT_EQ(report.write("working"), std::nullopt);
  EXPECT_EQ(inodeOf(file), working);
  // The same content again leaves the file as it is.
  ASSERT_EQ(report.write("working"), std::nullopt);
  EXPECT_EQ(inodeOf(file), working);
  EXPECT_EQ(testing::fileContents(file), "working");
}

// Whatever someone else does to the report or the kept file between writes, the next write shows what it
// wrote, and what was put in the report's place is replaced, never followed.
TEST(ReplacedFile, ChangesFromOutsideAreReplacedNotTrusted) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& file, const fs::path& folder)> meddle;
  };
  const Case cases[] = {
      {"report edited in place",
       [](const fs::path& file, const fs::path&) { std::ofstream(file) << "idle"; }},
      {"report removed", [](const fs::path& file, const fs::path&) { fs::remove(file); }},
      {"kept file edited",
       [](const fs::path& file, const fs::path& folder) {
         for (const auto& entry : fs::directory_iterator(folder)) {
           // Skips the report and the outside file, so only the kept file is touched.
           if (entry.path() != file && entry.path().filename() != "elsewhere")
             std::ofstream(entry.path()) << "WORKING";  // the same size
         }
       }},
      {"kept file removed",
       [](const fs::path& file, const fs::path& folder) {
         for (const auto& entry : fs::directory_iterator(folder)) {
           if (entry.path() != file && entry.path().filename() != "elsewhere") fs::remove(entry.path());
         }
       }},
      {"a link in the report's place",
       [](const fs::path& file, const fs::path& folder) {
         fs::remove(file);
         // The link points at "elsewhere", and the check below confirms no write went through it.
         fs::create_symlink(folder / "elsewhere", file);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempFolder temp;
    const fs::path file = temp.path() / "report.json";
    std::ofstream(temp.path() / "elsewhere") << "left alone";
    ReplacedFile report(file);
    // Three writes ensure a kept file exists before the meddling.
    for (const char* version : {"idle", "working", "idle"}) ASSERT_EQ(report.write(version), std::nullopt);
    c.meddle(file, temp.path());
    // Alternating versions make the next writes reuse the kept file after it may have been
    // changed.
    for (const char* version : {"working", "idle", "working"}) {
      ASSERT_EQ(report.write(version), std::nullopt);
      EXPECT_FALSE(fs::is_symlink(file));
      EXPECT_EQ(testing::fileContents(file), version);
    }
    EXPECT_EQ(testing::fileContents(temp.path() / "elsewhere"), "left alone");
  }
}

}  // namespace
}  // namespace glowmark
