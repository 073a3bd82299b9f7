#if defined(_WIN32)

#include "platform/signals.hpp"
#include "platform/signals_common.hpp"

#include <windows.h>

namespace bridge::platform {
namespace {

// Runs on a thread the system starts for each console event.
BOOL WINAPI onConsoleEvent(DWORD event) {
  int number = 0;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      number = kInterruptSignal;
      break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      number = kTerminateSignal;
      break;
    default:
      return FALSE;
  }
  if (!detail::DeliverStopSignal(number)) return FALSE;  // the default: the process ends
  if (number == kTerminateSignal) {
    // Returning would let the system end the process at once, before the handlers finish.
    Sleep(INFINITE);
  }
  return TRUE;
}

}  // namespace

void detail::InstallStopSignalHooks() { SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

}  // namespace bridge::platform

#endif  // _WIN32
