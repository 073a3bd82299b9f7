#pragma once
// The test process's surroundings, with no test framework behind them: environment variables,
// wine, scratch directories.

#include <filesystem>
#include <string>

namespace bridge::testsupport {

// Sets an environment variable of the test process, or removes it when value is empty (the
// C runtime of Windows has no setenv). Returns the previous value, empty when it was unset.
std::string SetEnvironment(const std::string& name, const std::string& value);

// True in a Windows test program that wine runs: its C runtime differs from Windows' own in
// places (zone names, daylight saving rules), and tests of those skip there with a reason.
bool RunningUnderWine();

// Makes a new directory of a random name that starts with prefix in the system's temporary
// directory (what mkdtemp does, which Windows lacks); throws when it cannot.
std::filesystem::path MakeTempDir(const std::string& prefix);

}  // namespace bridge::testsupport
