#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>
#include <vector>

namespace glowmark::testing {

enum class Access { read, write };

struct HeldFile {
  std::filesystem::path path;
  Access access = Access::write;
};

// A real process whose executable is named as asked (a copy of sleep), holding files open the way a
// Codex process holds its rollouts. Killed and reaped on destruction.
class HoldingProcess {
 public:
  // Returns once the process runs the program, so its descriptors are already in /proc.
  HoldingProcess(const std::filesystem::path& folder, std::string_view executableName,
                 const std::vector<HeldFile>& files);
  ~HoldingProcess();
  HoldingProcess(const HoldingProcess&) = delete;
  HoldingProcess& operator=(const HoldingProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Kills the process and reaps it.
  void stop();

 private:
  pid_t pid_ = -1;
};

}  // namespace glowmark::testing
