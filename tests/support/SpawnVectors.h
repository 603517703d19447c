#pragma once

#include <string>
#include <vector>

namespace glowmark::testing {

// The argv and envp arrays posix_spawn wants, owning their strings: the program and its arguments, and
// this process's environment with `environment`'s NAME=value entries added or replacing the same names.
class SpawnVectors {
 public:
  SpawnVectors(const std::string& program, const std::vector<std::string>& arguments,
               const std::vector<std::string>& environment);
  SpawnVectors(const SpawnVectors&) = delete;
  SpawnVectors& operator=(const SpawnVectors&) = delete;

  char* const* argv() { return argv_.data(); }
  char* const* envp() { return envp_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<std::string> entries_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

}  // namespace glowmark::testing
