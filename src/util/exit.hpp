#pragma once
// The one place the process ends on purpose; search for util::Exit to find every way out.

#include <functional>

namespace bridge::util {

// Runs the hooks added so far (newest first), flushes standard output and error, then ends the
// process with `status`.
[[noreturn]] void Exit(int status);

// Work that must be over before the process's static objects go: threads of our own that
// could still be using them. The program ends on purpose from its first event loop; a hook
// must still not wait for the calling thread, whichever it is.
void BeforeExit(std::function<void()> hook);

}  // namespace bridge::util
