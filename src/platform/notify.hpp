#pragma once
// Telling a service manager that the program is ready. Under systemd (Type=notify) that is a
// datagram "READY=1" to the socket NOTIFY_SOCKET names; elsewhere, and on Windows, nothing.

#include <string>

namespace bridge::platform {

// Sends state (e.g. "READY=1") to NOTIFY_SOCKET when it is set. Returns an empty text on
// success or when there is no such socket, else what went wrong.
std::string NotifyServiceManager(const std::string& state);

}  // namespace bridge::platform
