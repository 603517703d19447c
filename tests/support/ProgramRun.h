#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace glowmark::testing {

struct ProgramResult {
  std::optional<int> exitStatus;  // absent when the program was killed by a signal or timed out
  std::string output;             // everything written to standard output
  bool timedOut = false;
};

// Runs `program` with `arguments` (not including the program path), the test's environment plus
// `environment` ("NAME=value", replacing entries of the same name), and waits for it to end, at most
// `timeout`; a program still running then is killed.
ProgramResult runProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& environment,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace glowmark::testing
