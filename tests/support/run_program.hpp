#pragma once
// Runs a program to its end and captures what it wrote, for whole-program tests.

#include <chrono>
#include <string>
#include <vector>

namespace bridge::testsupport {

struct ProgramResult {
  std::string out;        // standard output
  std::string err;        // standard error
  int exitStatus = -1;    // -1 when the program did not exit normally
  bool timedOut = false;  // killed after the time bound
};

// Starts `path` with `args` (without the program name), standard input closed, and waits
// at most `timeout` for it to end; a program still running then is killed.
ProgramResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace bridge::testsupport
