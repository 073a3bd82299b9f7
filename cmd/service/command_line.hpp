#pragma once
// The client's command line and environment as the service hands them to CreateProcess.

#include <string>
#include <string_view>
#include <vector>

namespace bridge::service {

// One argument quoted so that the C runtime (and CommandLineToArgvW) splits it back out
// unchanged: spaces, tabs, quotes and backslashes before quotes included.
std::string QuoteArgument(std::string_view argument);

// program and arguments, each quoted where needed, separated by spaces.
std::string JoinCommandLine(const std::vector<std::string>& words);

// The environment for the client: current's NAME=VALUE entries with each of extra's added, an
// entry of the same name replaced (names compare without case, as on Windows). Entries whose
// name starts with '=' (the per-drive folders) are kept as they are.
std::vector<std::string> MergeEnvironment(std::vector<std::string> current,
                                          const std::vector<std::string>& extra);

}  // namespace bridge::service
