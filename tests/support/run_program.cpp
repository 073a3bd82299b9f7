#include "support/run_program.hpp"

#include "support/child_process.hpp"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace bridge::testsupport {

ProgramResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout) {
  ChildProcess child(path, args);
  ProgramResult result;
  const std::optional<ChildExit> ended = child.WaitForExit(timeout);
  // A program still running is killed and reaped when child goes out of scope.
  result.timedOut = !ended.has_value();
  if (ended && ended->Exited()) result.exitStatus = ended->Status;
  result.out = child.Out();
  result.err = child.Err();
  return result;
}

bool ToolInstalled(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace bridge::testsupport
