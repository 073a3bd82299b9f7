#pragma once
// The one place the process ends on purpose; search for util::Exit to find every way out.

namespace bridge::util {

// Flushes standard output and error, then ends the process with `status`.
[[noreturn]] void Exit(int status);

}  // namespace bridge::util
