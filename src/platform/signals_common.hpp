#pragma once
// What the POSIX and Windows hooks of the stop signals share: the registry of handlers (in
// signals_common.cpp, with AddStopSignalHandler and RemoveStopSignalHandler) and the one
// function each platform provides.

#include "platform/signals.hpp"

namespace bridge::platform::detail {

// Calls every registered handler; false when there was none. Any thread but a signal handler.
bool DeliverStopSignal(int signalNumber);

// Each platform's own: from now on the two signals reach DeliverStopSignal. Called once, at
// the first AddStopSignalHandler.
void InstallStopSignalHooks();

}  // namespace bridge::platform::detail
