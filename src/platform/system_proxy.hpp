#pragma once
// The proxy that the operating system's settings name for this user, as written there.

#include <optional>
#include <string>

namespace bridge::platform {

struct SystemProxy {
  // "host:port" or "scheme=host:port;..." as Windows keeps them.
  std::string ProxyList;
  // Hosts that go direct, separated by ';' or blanks; "<local>" for names without a dot.
  std::string BypassList;
};

// Windows: WinHTTP's default proxy (what netsh winhttp set proxy writes) when one is set, else
// the current user's static proxy (the Internet Options dialog), when it is enabled. Automatic
// configuration scripts are not followed. Empty when neither is set, and always on POSIX
// systems, where the environment's variables are the settings.
std::optional<SystemProxy> ReadSystemProxy();

}  // namespace bridge::platform
