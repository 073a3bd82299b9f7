#pragma once
// Where the HTTP forward proxy sends things: CONNECT targets and the upstream proxy that the
// standard proxy environment variables name for plain requests.

#include "util/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bridge::proxy {

struct HostPort {
  std::string host;  // a name or an address, IPv6 without brackets
  std::uint16_t port = 0;
  friend bool operator==(const HostPort&, const HostPort&) = default;
};

// A CONNECT request target: "host:port", "[v6]:port", or either without a port (port 80).
util::Result<HostPort> ParseConnectTarget(std::string_view target);

// The proxy settings a default HTTP client takes from the environment, for http URLs.
struct ProxyEnvironment {
  std::string httpProxy;  // HTTP_PROXY, else http_proxy
  std::string noProxy;    // NO_PROXY, else no_proxy

  static ProxyEnvironment FromProcess();
};

// The upstream proxy for a plain request to host:port, or none for a direct connection: none
// when no proxy is set, for localhost and loopback addresses, and for hosts that noProxy
// names ("*", host names with their subdomains, ".domain", addresses, CIDR ranges, each
// optionally with ":port"). A proxy URL other than http:// is an error.
util::Result<std::optional<HostPort>> UpstreamProxyFor(const ProxyEnvironment& env, std::string_view host,
                                                       std::uint16_t port);

}  // namespace bridge::proxy
