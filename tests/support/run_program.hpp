#pragma once
// Runs a program to its end and captures what it wrote, for whole-program tests; and the one
// rule for tests that need an external tool (curl, microsocks): without it they skip.

#include <chrono>
#include <string>
#include <string_view>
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

// Whether a program of that name is found on PATH; never in the Windows build.
bool ToolInstalled(std::string_view name);

// The bridge client the whole-program tests run: the program BRIDGE_CLIENT_UNDER_TEST names
// when set (the Windows build's bridge_client.exe, say), else `built`.
std::string ClientUnderTest(const std::string& built);

// The command line that starts path: path itself, or wine running it for a Windows program
// (a name ending in .exe) on a POSIX system. BRIDGE_WINE names wine (default the Debian
// package's wine64).
std::vector<std::string> ProgramCommand(const std::string& path);

// The wine that runs Windows programs here: BRIDGE_WINE, else the Debian package's wine64.
std::string WineCommand();

}  // namespace bridge::testsupport

// Skips the calling test when the tool is not installed (scripts/setup.sh installs them all).
#if defined(_WIN32)
#define SKIP_WITHOUT_TOOL(name)      \
  GTEST_SKIP() << "needs " << (name) \
               << ", a POSIX program of the build machine, which the Windows build cannot start"
#else
#define SKIP_WITHOUT_TOOL(name)                    \
  if (!::bridge::testsupport::ToolInstalled(name)) \
  GTEST_SKIP() << (name) << " is not installed; "  \
               << "scripts/setup.sh installs it"
#endif
