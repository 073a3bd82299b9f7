#include "support/run_program.hpp"

#include "support/child_process.hpp"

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

}  // namespace bridge::testsupport
