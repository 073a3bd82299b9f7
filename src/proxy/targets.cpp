#include "proxy/targets.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

namespace bridge::proxy {

namespace asio = boost::asio;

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

std::optional<asio::ip::address> parseAddress(std::string_view text) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return addr;
}

bool inNetwork(const asio::ip::address& ip, std::string_view cidr) {
  boost::system::error_code ec;
  if (ip.is_v4()) {
    auto net = asio::ip::make_network_v4(std::string(cidr), ec);
    return !ec && (ip.to_v4().to_uint() & net.netmask().to_uint()) == net.network().to_uint();
  }
  auto net = asio::ip::make_network_v6(std::string(cidr), ec);
  if (ec) return false;
  auto bytes = ip.to_v6().to_bytes();
  auto netBytes = net.network().to_bytes();
  const unsigned bits = net.prefix_length();
  for (unsigned i = 0; i < 16; ++i) {
    const unsigned keep = bits >= (i + 1) * 8 ? 8 : (bits > i * 8 ? bits - i * 8 : 0);
    const auto mask = static_cast<std::uint8_t>(keep == 0 ? 0 : 0xFF << (8 - keep));
    if ((bytes[i] & mask) != (netBytes[i] & mask)) return false;
  }
  return true;
}

// One entry of the no-proxy list against a lower-case host.
bool excludes(std::string_view entry, const std::string& host, std::uint16_t port,
              const std::optional<asio::ip::address>& ip) {
  if (entry.find('/') != std::string_view::npos) return ip && inNetwork(*ip, entry);
  if (auto addr = parseAddress(entry)) return ip && *addr == *ip;
  std::string pattern;
  std::string_view entryPort;
  if (!splitHostPort(entry, pattern, entryPort)) return false;
  if (auto addr = parseAddress(pattern)) {
    if (!ip || *addr != *ip) return false;
  } else {
    if (pattern.starts_with("*.")) pattern.erase(0, 1);
    if (pattern.empty()) return false;
    const bool matches = pattern.starts_with('.') ? host.ends_with(pattern) || host == pattern.substr(1)
                                                  : host == pattern || host.ends_with("." + pattern);
    if (!matches) return false;
  }
  if (entryPort.empty()) return true;
  auto p = parsePort(entryPort);
  return p && *p == port;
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
  std::string host = lower(rawHost);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  const auto ip = parseAddress(host);
  // Loopback targets never go through a proxy, as with a default HTTP client: a proxy
  // elsewhere cannot reach this machine's loopback interface.
  if (host == "localhost" || (ip && ip->is_loopback())) return std::optional<HostPort>{};
  std::string_view list = env.noProxy;
  while (!list.empty()) {
    const auto comma = list.find(',');
    const auto entry = lower(trim(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (entry == "*") return std::optional<HostPort>{};
    if (!entry.empty() && excludes(entry, host, port, ip)) return std::optional<HostPort>{};
  }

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
