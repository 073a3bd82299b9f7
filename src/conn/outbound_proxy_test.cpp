#include "conn/outbound_proxy.hpp"

#include "support/toolkit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include <optional>
#include <utility>
#include <vector>

namespace bridge::conn {
namespace {

std::string shown(const util::Result<OutboundRoute>& r) {
  if (!r) return "error: " + r.error().Text();
  switch (r->Kind) {
    case OutboundRoute::Way::Direct:
      return "direct";
    case OutboundRoute::Way::Connect:
      return "connect " + r->ProxyUrl;
    case OutboundRoute::Way::Socks5:
      return "socks5 " + r->ProxyUrl;
  }
  return "?";
}

TEST(OutboundRouteFor, Rule) {
  struct Case {
    std::string_view name;
    std::string socksOption;
    ProxyVariables vars;
    std::string_view host;
    std::uint16_t port;
    std::string want;
  };
  const Case cases[] = {
      {"nothing set", "", {}, "bridge.example", 443, "direct"},
      {"http proxy", "", {"http://p.corp:3128", ""}, "bridge.example", 443, "connect http://p.corp:3128"},
      {"without a scheme it is http",
       "",
       {"p.corp:3128", ""},
       "bridge.example",
       443,
       "connect http://p.corp:3128"},
      {"credentials stay in the URL",
       "",
       {"http://alice:s%40cret@p.corp:3128", ""},
       "bridge.example",
       443,
       "connect http://alice:s%40cret@p.corp:3128"},
      {"socks5 proxy",
       "",
       {"socks5://p.corp:1080", ""},
       "bridge.example",
       443,
       "socks5 socks5://p.corp:1080"},
      {"socks5h proxy", "", {"socks5h://p.corp", ""}, "bridge.example", 443, "socks5 socks5h://p.corp"},
      {"the option wins over the variables",
       "socks5://s:1",
       {"http://p.corp:3128", ""},
       "bridge.example",
       443,
       "socks5 socks5://s:1"},
      // As before the variables counted: the option is used even for loopback hosts.
      {"the option holds for loopback too", "socks5://s:1", {}, "127.0.0.1", 443, "socks5 socks5://s:1"},
      {"loopback v4 goes direct", "", {"http://p:1", ""}, "127.0.0.1", 443, "direct"},
      {"loopback v6 goes direct", "", {"http://p:1", ""}, "::1", 443, "direct"},
      {"v4-mapped loopback goes direct", "", {"http://p:1", ""}, "::ffff:127.0.0.1", 443, "direct"},
      {"localhost goes direct", "", {"http://p:1", ""}, "LocalHost.", 443, "direct"},
      {"no_proxy names the host", "", {"http://p:1", "bridge.example"}, "bridge.example", 443, "direct"},
      {"no_proxy names its domain", "", {"http://p:1", ".example"}, "bridge.example", 443, "direct"},
      {"no_proxy names another host",
       "",
       {"http://p:1", "other.example"},
       "bridge.example",
       443,
       "connect http://p:1"},
      {"no_proxy with another port",
       "",
       {"http://p:1", "bridge.example:8443"},
       "bridge.example",
       443,
       "connect http://p:1"},
      {"no_proxy star", "", {"http://p:1", " * "}, "bridge.example", 443, "direct"},
      {"no_proxy CIDR", "", {"http://p:1", "10.0.0.0/8"}, "10.1.2.3", 443, "direct"},
      {"<local> takes names without a dot", "", {"http://p:1", "<local>"}, "intranet", 443, "direct"},
      {"<local> leaves dotted names",
       "",
       {"http://p:1", "<local>"},
       "bridge.example",
       443,
       "connect http://p:1"},
      {"https proxy is refused without showing credentials",
       "",
       {"https://alice:s3cr3t@p.corp:8443", ""},
       "bridge.example",
       443,
       "error: the proxy variable names a proxy of scheme https (p.corp:8443); http, socks5 and socks5h are "
       "supported"},
      {"unreadable proxy hides credentials",
       "",
       {"http://alice:s3cr3t@p.corp:port", ""},
       "bridge.example",
       443,
       "error: the proxy variable names no usable proxy: p.corp:port"},
      {"a system setting names itself",
       "",
       {"socks4://p.corp:1080", "", true},
       "bridge.example",
       443,
       "error: the system's proxy setting names a proxy of scheme socks4 (p.corp:1080); http, socks5 and "
       "socks5h are supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shown(OutboundRouteFor(c.socksOption, c.vars, c.host, c.port)), c.want);
  }
}

TEST(OutboundRouteFor, ProxyNamesInMessages) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"http://alice:s3cr3t@p.corp:3128", "p.corp:3128"},
      {"http://p.corp", "p.corp:1080"},  // libcurl's port for a proxy without one
      {"p.corp:8080", "p.corp:8080"},
      {"http://[fd00::1]:3128", "[fd00::1]:3128"},
      {"http://alice:s3cr3t@p.corp:bad", "p.corp:bad"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(ProxyDisplayName(url), want) << url;
}

// Lower-case names first, as libcurl reads them for the REST calls, so both clients agree.
TEST(ProxyVariables, EnvironmentNamesInLibcurlsOrder) {
  const char* names[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"};
  std::vector<std::pair<std::string, std::string>> saved;
  for (const char* n : names) saved.emplace_back(n, testsupport::SetEnvironment(n, ""));
  struct Case {
    std::vector<std::pair<std::string, std::string>> set;
    std::string wantProxy, wantNoProxy;
  };
  const Case cases[] = {
      {{}, "", ""},
      {{{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:1"}}, "http://lower:1", ""},
      {{{"HTTPS_PROXY", "http://upper:1"}, {"ALL_PROXY", "http://all:1"}}, "http://upper:1", ""},
      {{{"all_proxy", "socks5://all:1"}}, "socks5://all:1", ""},
      {{{"all_proxy", "http://a:1"}, {"NO_PROXY", "upper.test"}, {"no_proxy", "lower.test"}},
       "http://a:1",
       "upper.test"},
      {{{"all_proxy", "http://a:1"}, {"no_proxy", "lower.test"}}, "http://a:1", "lower.test"},
  };
  for (const auto& c : cases) {
#if defined(_WIN32)
    // Windows keeps one variable per name whatever its case, so a row that sets a name in both
    // cases cannot be played there.
    const bool bothCases = std::any_of(c.set.begin(), c.set.end(), [&](const auto& x) {
      return std::any_of(c.set.begin(), c.set.end(), [&](const auto& y) {
        return x.first != y.first &&
               std::equal(x.first.begin(), x.first.end(), y.first.begin(), y.first.end(),
                          [](char a, char b) { return std::tolower(a) == std::tolower(b); });
      });
    });
    if (bothCases) continue;
#endif
    for (const char* n : names) testsupport::SetEnvironment(n, "");
    for (const auto& [n, v] : c.set) testsupport::SetEnvironment(n, v);
    const auto got = ProxyVariables::FromEnvironment();
    EXPECT_EQ(got.HttpsProxy, c.wantProxy);
    EXPECT_EQ(got.NoProxy, c.wantNoProxy);
    EXPECT_FALSE(got.FromSystem);
  }
  for (const auto& [n, v] : saved) testsupport::SetEnvironment(n, v);
}

TEST(FromWindowsProxySettings, ReadsTheSystemsForm) {
  struct Case {
    std::string_view proxyList, bypassList;
    std::string wantProxy, wantNoProxy;
  };
  const Case cases[] = {
      {"proxy.corp:8080", "", "proxy.corp:8080", ""},
      {"http=h.corp:80;https=s.corp:443;ftp=f.corp:21", "", "s.corp:443", ""},
      {"http=h.corp:80 socks=k.corp:1080", "", "socks5://k.corp:1080", ""},
      {"ftp=f.corp:21;proxy.corp:3128", "", "proxy.corp:3128", ""},
      {"ftp=f.corp:21", "", "", ""},
      {"proxy.corp:8080", "<local>;*.corp.example; 10.0.0.0/8", "proxy.corp:8080",
       "<local>,*.corp.example,10.0.0.0/8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxyList);
    const auto got = FromWindowsProxySettings(c.proxyList, c.bypassList);
    EXPECT_EQ(got.HttpsProxy, c.wantProxy);
    EXPECT_EQ(got.NoProxy, c.wantNoProxy);
    EXPECT_TRUE(got.FromSystem);
  }
}

}  // namespace
}  // namespace bridge::conn
