#pragma once
// The process's command-line arguments as UTF-8 texts.

#include <string>
#include <vector>

namespace bridge::platform {

// The arguments after the program name. POSIX systems pass argv through as it is; on Windows
// argv is in the ANSI code page, which cannot hold every character of a password or a name, so
// the wide command line is read and converted instead.
std::vector<std::string> ProcessArguments(int argc, char** argv);

}  // namespace bridge::platform
