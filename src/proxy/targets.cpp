#include "proxy/targets.hpp"

#include "conn/outbound_proxy.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

namespace bridge::proxy {

namespace {

std::optional<std::uint16_t> parsePort(std::string_view text) {
  unsigned value = 0;
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Splits "host:port", "[v6]:port", "host", "[v6]" or a bare IPv6 address (no port).
bool splitHostPort(std::string_view text, std::string& host, std::string_view& port) {
  port = {};
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return false;
    host = text.substr(1, close - 1);
    auto rest = text.substr(close + 1);
    if (rest.empty()) return true;
    if (!rest.starts_with(':')) return false;
    port = rest.substr(1);
    return !port.empty();
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || text.find(':') != colon) {
    host = text;  // no colon, or a bare IPv6 address
    return true;
  }
  host = text.substr(0, colon);
  port = text.substr(colon + 1);
  return !port.empty();
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

std::string getenvAny(const char* upper, const char* lowerName) {
  for (const char* name : {upper, lowerName}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

}  // namespace

util::Result<HostPort> ParseConnectTarget(std::string_view target) {
  HostPort out;
  std::string_view port;
  if (!splitHostPort(target, out.host, port) || out.host.empty()) {
    return util::Error{"invalid CONNECT target \"" + std::string(target) + "\""};
  }
  out.port = 80;
  if (!port.empty()) {
    auto p = parsePort(port);
    if (!p || *p == 0) return util::Error{"invalid port in CONNECT target \"" + std::string(target) + "\""};
    out.port = *p;
  }
  return out;
}

ProxyEnvironment ProxyEnvironment::FromProcess() {
  return ProxyEnvironment{getenvAny("HTTP_PROXY", "http_proxy"), getenvAny("NO_PROXY", "no_proxy")};
}

util::Result<std::optional<HostPort>> UpstreamProxyFor(const ProxyEnvironment& env, std::string_view rawHost,
                                                       std::uint16_t port) {
  const auto proxyText = trim(env.httpProxy);
  if (proxyText.empty()) return std::optional<HostPort>{};
  if (conn::BypassesProxy(env.noProxy, rawHost, port)) return std::optional<HostPort>{};

  std::string urlText(proxyText);
  if (urlText.find("://") == std::string::npos) urlText = "http://" + urlText;
  auto url = boost::urls::parse_uri(urlText);
  if (!url || url->host().empty())
    return util::Error{"invalid proxy address \"" + std::string(proxyText) + "\""};
  if (lower(url->scheme()) != "http") {
    return util::Error{"unsupported proxy scheme \"" + std::string(url->scheme()) + "\""};
  }
  HostPort proxy;
  proxy.host = url->host_type() == boost::urls::host_type::ipv6 ? url->host_ipv6_address().to_string()
                                                                : std::string(url->host());
  proxy.port = 80;
  if (url->has_port()) {
    auto p = parsePort(url->port());
    if (!p || *p == 0) return util::Error{"invalid proxy address \"" + std::string(proxyText) + "\""};
    proxy.port = *p;
  }
  return std::optional<HostPort>{proxy};
}

}  // namespace bridge::proxy
