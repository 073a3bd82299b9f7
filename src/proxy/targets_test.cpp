/*
 * Table tests for CONNECT targets and for the choice of upstream proxy. The proxy settings are
 * filled in by hand and not read from the process, so the results do not depend on the machine's
 * environment.
 */
#include "proxy/targets.hpp"

#include <gtest/gtest.h>

namespace bridge::proxy {
namespace {

TEST(ParseConnectTarget, Targets) {
  struct Case {
    std::string_view target;
    std::string host;
    std::uint16_t port;  // 0: refused
  };
  // The refused targets include an empty port after the colon, 65536 (one above the largest port),
  // port 0 and a bracket that is never closed.
  const Case cases[] = {
      {"example.com:8443", "example.com", 8443},
      {"example.com", "example.com", 80},
      {"10.0.0.7", "10.0.0.7", 80},
      {"10.0.0.7:22", "10.0.0.7", 22},
      {"[::1]:443", "::1", 443},
      {"[::1]", "::1", 80},
      {"fe80::1", "fe80::1", 80},  // a bare IPv6 address has no port
      {"example.com:", "", 0},
      {"example.com:http", "", 0},
      {"example.com:65536", "", 0},
      {"example.com:0", "", 0},
      {"[::1", "", 0},
      {":80", "", 0},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto got = ParseConnectTarget(c.target);
    // Port 0 can stand for "refused" because the parser accepts no target with that port. A
    // mismatch ends the test here, before a missing value could be read.
    ASSERT_EQ(static_cast<bool>(got), c.port != 0) << (got ? "" : got.error().Text());
    if (!got) continue;
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
  }
}

TEST(UpstreamProxyFor, EnvironmentRules) {
  struct Case {
    std::string_view name;
    ProxyEnvironment env;
    std::string_view host;
    std::uint16_t port;
    std::string want;  // "host:port", "direct" or "error"
  };
  const Case cases[] = {
      {"no proxy set", {"", ""}, "example.com", 80, "direct"},
      {"proxy with port", {"http://proxy.corp:3128", ""}, "example.com", 80, "proxy.corp:3128"},
      {"proxy without scheme", {"proxy.corp:3128", ""}, "example.com", 80, "proxy.corp:3128"},
      {"proxy without port", {"http://proxy.corp", ""}, "example.com", 80, "proxy.corp:80"},
      {"proxy by IPv6 address", {"http://[fd00::5]:8080", ""}, "example.com", 80, "fd00::5:8080"},
      {"localhost is never proxied", {"http://p:1", ""}, "localhost", 8080, "direct"},
      {"loopback v4 is never proxied", {"http://p:1", ""}, "127.0.0.1", 80, "direct"},
      {"loopback v6 is never proxied", {"http://p:1", ""}, "[::1]", 80, "direct"},
      {"no_proxy star", {"http://p:1", "*"}, "example.com", 80, "direct"},
      {"no_proxy domain covers subdomains", {"http://p:1", "corp.example"}, "app.corp.example", 80, "direct"},
      {"no_proxy domain itself", {"http://p:1", "corp.example"}, "corp.example", 80, "direct"},
      {"no_proxy is not a substring match", {"http://p:1", "corp.example"}, "xcorp.example", 80, "p:1"},
      {"no_proxy leading dot", {"http://p:1", ".corp.example"}, "a.corp.example", 80, "direct"},
      {"no_proxy wildcard", {"http://p:1", "*.corp.example"}, "a.corp.example", 80, "direct"},
      {"no_proxy list with blanks and case",
       {"http://p:1", "a.test, Corp.Example "},
       "APP.corp.example",
       80,
       "direct"},
      {"no_proxy port matches", {"http://p:1", "corp.example:8080"}, "corp.example", 8080, "direct"},
      {"no_proxy port differs", {"http://p:1", "corp.example:8080"}, "corp.example", 80, "p:1"},
      {"no_proxy address", {"http://p:1", "10.1.2.3"}, "10.1.2.3", 80, "direct"},
      {"no_proxy CIDR inside", {"http://p:1", "10.0.0.0/8"}, "10.200.0.1", 80, "direct"},
      {"no_proxy CIDR outside", {"http://p:1", "10.0.0.0/8"}, "11.0.0.1", 80, "p:1"},
      {"no_proxy v6 CIDR", {"http://p:1", "fd00::/8"}, "[fd12::1]", 80, "direct"},
      {"no_proxy names another host", {"http://p:1", "other.test"}, "example.com", 80, "p:1"},
      {"unsupported proxy scheme", {"socks5://p:1", ""}, "example.com", 80, "error"},
      {"malformed proxy", {"http://p:port", ""}, "example.com", 80, "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = UpstreamProxyFor(c.env, c.host, c.port);
    // Folds the three outcomes into one string: an error, an empty optional, or a proxy. An IPv6
    // host is joined without brackets, so "fd00::5:8080" is host fd00::5 with port 8080.
    std::string shown = !got ? "error" : !*got ? "direct" : (*got)->host + ":" + std::to_string((*got)->port);
    EXPECT_EQ(shown, c.want);
  }
}

}  // namespace
}  // namespace bridge::proxy
