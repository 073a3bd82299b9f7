#pragma once
// Requests to stop the process: the interrupt and terminate signals. On the Windows console,
// Ctrl-C and Ctrl-Break arrive as the interrupt; closing the console window, logging off and
// shutting down arrive as the terminate signal.

#include <cstdint>
#include <functional>

namespace bridge::platform {

inline constexpr int kInterruptSignal = 2;
inline constexpr int kTerminateSignal = 15;

using StopSignalHandler = std::function<void(int signalNumber)>;

// From the first call on, the two signals no longer end the process by themselves: each one
// calls every handler then registered, on a thread of the platform's own (never inside the
// signal handler), so a handler may log, lock and exit. A signal that arrives while no handler is
// registered has its default effect. On Windows, after a close, log-off or shut-down request the
// calling thread waits for the handlers to end the process, as the system allows only a few
// seconds before ending it anyway.
std::uint64_t AddStopSignalHandler(StopSignalHandler handler);
void RemoveStopSignalHandler(std::uint64_t id);

}  // namespace bridge::platform
