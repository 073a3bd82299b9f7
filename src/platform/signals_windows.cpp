#if defined(_WIN32)

#include "platform/signals.hpp"
#include "platform/signals_common.hpp"

// The unity build puts this file in one batch with the socket code, whose winsock2.h must come
// before windows.h.
#include <winsock2.h>

#include <windows.h>

#include <cstdlib>

namespace bridge::platform {
namespace {

// bridge_client_service.exe sets it in the client's environment: no console user owns the
// client then, and every user's log-off would reach it.
bool underService() {
  static const bool set = [] {
    const char* value = std::getenv("BRIDGE_CLIENT_SERVICE");
    return value != nullptr && *value != '\0';
  }();
  return set;
}

// Runs on a thread the system starts for each console event.
BOOL WINAPI onConsoleEvent(DWORD event) {
  int number = 0;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      number = kInterruptSignal;
      break;
    case CTRL_LOGOFF_EVENT:
      if (underService()) return TRUE;  // the service stops the client, not a user leaving
      number = kTerminateSignal;
      break;
    case CTRL_CLOSE_EVENT:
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

void detail::InstallStopSignalHooks() {
  // The service starts the client in a process group of its own, where Ctrl-C is off; it
  // sends Ctrl-C when the console cannot send the break event.
  if (underService()) SetConsoleCtrlHandler(nullptr, FALSE);
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

}  // namespace bridge::platform

#endif  // _WIN32
