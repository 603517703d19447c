#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "platform/Sound.h"
#include "tests/support/FileContents.h"
#include "tests/support/TempFolder.h"

namespace glowmark {
namespace {

// Everything written to this process's stderr while it lives.
class CapturedStderr {
 public:
  explicit CapturedStderr(const std::filesystem::path& file) : file_(file) {
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  ~CapturedStderr() { restore(); }
  std::string text() {
    restore();
    return testing::fileContents(file_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }
  std::filesystem::path file_;
  int saved_ = -1;
};

// On a machine without a sound card (as this test's machines are) the sound library's configuration
// errors used to reach stderr, and with it the session log.
TEST(CompletionSound, PlayingWithoutASoundCardPrintsNothing) {
  testing::TempFolder folder;
  CapturedStderr captured(folder.path() / "stderr.txt");
  SystemSoundPlayer player;
  (void)player.play();
  (void)player.play();
  EXPECT_EQ(captured.text(), "");
}

}  // namespace
}  // namespace glowmark
