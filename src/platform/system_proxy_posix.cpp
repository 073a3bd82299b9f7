/*
 * Reports no system proxy, leaving the choice to other settings.
 */
#if !defined(_WIN32)

#include "platform/system_proxy.hpp"

namespace bridge::platform {

std::optional<SystemProxy> ReadSystemProxy() { return std::nullopt; }

}  // namespace bridge::platform

#endif
