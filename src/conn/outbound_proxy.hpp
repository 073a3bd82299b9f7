#pragma once
// Which way out a connection to an https host takes: the one rule that the bridge connections
// and the REST client both follow, so that a program that can log in can also reach its bridge.
//
//   1. The outbound SOCKS5 proxy of the command line, when given (the REST client ignores it).
//   2. Loopback hosts go direct.
//   3. The proxy variables as a default HTTP client reads them for an https URL: https_proxy,
//      HTTPS_PROXY, then all_proxy, ALL_PROXY (lower case first, as libcurl reads them);
//      NO_PROXY, else no_proxy, names hosts that go direct.
//   4. On Windows, when no proxy variable is set, the system's proxy settings count as if they
//      were the variables: WinHTTP's default proxy, else the user's static proxy, with its
//      bypass list added to NO_PROXY.
//   5. Otherwise direct.
// An http:// proxy (or one without a scheme) is reached with CONNECT, a socks5:// or
// socks5h:// one with the SOCKS5 client.

#include "util/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace bridge::conn {

struct ProxyVariables {
  std::string HttpsProxy;   // the proxy for https URLs; empty: none
  std::string NoProxy;      // hosts that go direct
  bool FromSystem = false;  // taken from the system's settings, not from the environment

  // The environment's variables; without a proxy among them, (Windows) the system's settings.
  static ProxyVariables FromProcess();
  // The environment's variables alone.
  static ProxyVariables FromEnvironment();
};

// The system's proxy settings in the form Windows keeps them, as the variables: proxyList is
// "host:port" or "scheme=host:port;..." (the https entry wins, then an entry without a
// scheme, then socks=, taken as SOCKS5); bypassList is separated by ';' or blanks, where
// "<local>" stands for names without a dot and "*.x" wildcards keep their meaning.
ProxyVariables FromWindowsProxySettings(std::string_view proxyList, std::string_view bypassList);

// Whether host:port goes direct whatever the proxy: localhost, loopback addresses, and hosts
// that noProxy names ("*", names with their subdomains, ".domain", "*.domain", addresses,
// CIDR ranges, each optionally with ":port"; "<local>" for names without a dot). host may be
// an IPv6 address in brackets.
bool BypassesProxy(std::string_view noProxy, std::string_view host, std::uint16_t port);

struct OutboundRoute {
  enum class Way { Direct, Connect, Socks5 };
  Way Kind = Way::Direct;
  // Connect: "http://[user:password@]host:port"; Socks5: the URL as given.
  std::string ProxyUrl;
  friend bool operator==(const OutboundRoute&, const OutboundRoute&) = default;
};

// The rule above for host:port. socksOption is the outbound SOCKS5 proxy URL of the command
// line (empty when not given), passed on unchecked. A proxy URL that is not http, socks5 or
// socks5h, or cannot be read, is an error whose text shows no credentials.
util::Result<OutboundRoute> OutboundRouteFor(std::string_view socksOption, const ProxyVariables& vars,
                                             std::string_view host, std::uint16_t port);

// The proxy's "host:port" with no user information, to name it in messages; the text itself
// when it cannot be read as a URL, with anything before an '@' cut off.
std::string ProxyDisplayName(std::string_view proxyUrl);

}  // namespace bridge::conn
