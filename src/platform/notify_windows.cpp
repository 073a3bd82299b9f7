#if defined(_WIN32)

#include "platform/notify.hpp"

namespace bridge::platform {

// The Windows service program learns the client's state from its process, not from a socket.
std::string NotifyServiceManager(const std::string&) { return {}; }

}  // namespace bridge::platform

#endif  // _WIN32
