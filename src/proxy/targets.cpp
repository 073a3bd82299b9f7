/*
 * Turns a CONNECT target into host and port, and picks the upstream proxy for a plain request from
 * the environment settings. Text that cannot be used comes back as an error quoting the offending
 * part. An empty optional from UpstreamProxyFor is a success that means a direct connection.
 */
#include "proxy/targets.hpp"

#include "conn/host_text.hpp"
#include "conn/outbound_proxy.hpp"

#include <boost/url/parse.hpp>

namespace bridge::proxy {

util::Result<HostPort> ParseConnectTarget(std::string_view target) {
  HostPort out;
  std::string_view port;
  // The split can succeed with an empty host, as in ":80", so that is refused separately.
  if (!conn::SplitHostAndPort(target, out.host, port) || out.host.empty()) {
    return util::Error{"invalid CONNECT target \"" + std::string(target) + "\""};
  }
  out.port = 80;
  if (!port.empty()) {
    auto p = conn::ParsePort(port);
    if (!p || *p == 0) return util::Error{"invalid port in CONNECT target \"" + std::string(target) + "\""};
    out.port = *p;
  }
  return out;
}

ProxyEnvironment ProxyEnvironment::FromProcess() {
  return ProxyEnvironment{conn::FirstEnvironment({"HTTP_PROXY", "http_proxy"}),
                          conn::FirstEnvironment({"NO_PROXY", "no_proxy"})};
}

util::Result<std::optional<HostPort>> UpstreamProxyFor(const ProxyEnvironment& env, std::string_view rawHost,
                                                       std::uint16_t port) {
  const auto proxyText = conn::TrimSpace(env.httpProxy);
  if (proxyText.empty()) return std::optional<HostPort>{};
  // Decided before the proxy address is parsed, so a malformed setting does not fail requests that
  // go direct anyway.
  if (conn::BypassesProxy(env.noProxy, rawHost, port)) return std::optional<HostPort>{};

  std::string urlText(proxyText);
  // Without a scheme, "proxy.corp:3128" would parse with "proxy.corp" as its scheme and no host.
  if (urlText.find("://") == std::string::npos) urlText = "http://" + urlText;
  auto url = boost::urls::parse_uri(urlText);
  if (!url || url->host().empty())
    return util::Error{"invalid proxy address \"" + std::string(proxyText) + "\""};
  if (conn::ToLower(url->scheme()) != "http") {
    return util::Error{"unsupported proxy scheme \"" + std::string(url->scheme()) + "\""};
  }
  HostPort proxy;
  // For IPv6, host() would keep the brackets, which HostPort must not contain.
  proxy.host = url->host_type() == boost::urls::host_type::ipv6 ? url->host_ipv6_address().to_string()
                                                                : std::string(url->host());
  proxy.port = 80;
  if (url->has_port()) {
    auto p = conn::ParsePort(url->port());
    if (!p || *p == 0) return util::Error{"invalid proxy address \"" + std::string(proxyText) + "\""};
    proxy.port = *p;
  }
  return std::optional<HostPort>{proxy};
}

}  // namespace bridge::proxy
