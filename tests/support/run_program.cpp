#include "support/run_program.hpp"

#include "support/child_process.hpp"

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace bridge::testsupport {

std::string ClientUnderTest(const std::string& built) {
  const char* other = std::getenv("BRIDGE_CLIENT_UNDER_TEST");
  return other != nullptr && *other != '\0' ? std::string(other) : built;
}

std::string WineCommand() {
  const char* wine = std::getenv("BRIDGE_WINE");
  return wine != nullptr && *wine != '\0' ? wine : "/usr/lib/wine/wine64";
}

std::vector<std::string> ProgramCommand(const std::string& path) {
#if !defined(_WIN32)
  if (path.size() > 4 && path.compare(path.size() - 4, 4, ".exe") == 0) return {WineCommand(), path};
#endif
  return {path};
}

#if defined(_WIN32)

// The tools these tests run (curl, microsocks) are the build machine's POSIX programs, which
// the Windows test programs (run under wine) cannot start: the tests skip before they would.
bool ToolInstalled(std::string_view) { return false; }

ProgramResult RunProgram(const std::string&, const std::vector<std::string>&, std::chrono::milliseconds) {
  throw std::logic_error(
      "RunProgram: the Windows test programs start no programs; check ToolInstalled first");
}

#else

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

#endif  // _WIN32

}  // namespace bridge::testsupport
