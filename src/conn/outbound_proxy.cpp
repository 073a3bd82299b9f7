/*
 * Decides whether a connection goes direct, through an HTTP proxy with CONNECT or through a SOCKS5
 * proxy. Settings are first gathered into ProxyVariables, from the environment or else from the
 * system, whose lists are rewritten into the same form. OutboundRouteFor then tests the host
 * against the exclusions before it parses the proxy URL, so an unusable proxy setting does not
 * hinder a host that goes direct. Error texts name the proxy by host and port, leaving out its
 * user information.
 */
#include "conn/outbound_proxy.hpp"

#include "conn/host_text.hpp"
#include "platform/system_proxy.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <optional>

namespace bridge::conn {

namespace asio = boost::asio;

namespace {

// libcurl's port for a proxy URL without one, so that both clients reach the same proxy.
constexpr std::uint16_t kDefaultProxyPort = 1080;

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
    // Number of leading bits of byte i that the prefix covers. For /10, byte 0 keeps 8 (mask
    // 0xFF), byte 1 keeps 2 (0xFF << 6, cut to 0xC0) and the rest keep 0.
    const unsigned keep = bits >= (i + 1) * 8 ? 8 : (bits > i * 8 ? bits - i * 8 : 0);
    const auto mask = static_cast<std::uint8_t>(keep == 0 ? 0 : 0xFF << (8 - keep));
    if ((bytes[i] & mask) != (netBytes[i] & mask)) return false;
  }
  return true;
}

bool isLoopback(const asio::ip::address& ip) {
  if (ip.is_loopback()) return true;
  // ::ffff:127.x.y.z reaches this machine's loopback interface as well.
  return ip.is_v6() && ip.to_v6().is_v4_mapped() &&
         asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()).is_loopback();
}

// One entry of the no-proxy list against a lower-case host.
bool excludes(std::string_view entry, const std::string& host, std::uint16_t port,
              const std::optional<asio::ip::address>& ip) {
  if (entry == "<local>") return !ip && host.find('.') == std::string::npos;
  if (entry.find('/') != std::string_view::npos) return ip && inNetwork(*ip, entry);
  // The whole entry is tried as an address before it is split, since the colons of a bare IPv6
  // address would otherwise be taken for a port separator.
  if (auto addr = parseAddress(entry)) return ip && *addr == *ip;
  std::string pattern;
  std::string_view entryPort;
  if (!SplitHostAndPort(entry, pattern, entryPort)) return false;
  if (auto addr = parseAddress(pattern)) {
    if (!ip || *addr != *ip) return false;
  } else {
    // "*.example.com" becomes ".example.com", which matches subdomains and example.com itself. A
    // plain "example.com" does the same; the added dot keeps "notexample.com" from matching.
    if (pattern.starts_with("*.")) pattern.erase(0, 1);
    if (pattern.empty()) return false;
    const bool matches = pattern.starts_with('.') ? host.ends_with(pattern) || host == pattern.substr(1)
                                                  : host == pattern || host.ends_with("." + pattern);
    if (!matches) return false;
  }
  if (entryPort.empty()) return true;
  auto p = ParsePort(entryPort);
  return p && *p == port;
}

struct ParsedProxy {
  std::string scheme;  // lower case
  std::string host;    // IPv6 in brackets
  std::uint16_t port = kDefaultProxyPort;
};

// Reads a proxy URL; "host:port" without a scheme is an http proxy, as for libcurl.
std::optional<ParsedProxy> parseProxy(std::string_view text) {
  std::string urlText(TrimSpace(text));
  // Without a scheme the parser would take the "host" of "host:3128" for one.
  if (urlText.find("://") == std::string::npos) urlText = "http://" + urlText;
  auto url = boost::urls::parse_uri(urlText);
  if (!url || url->host().empty()) return std::nullopt;
  ParsedProxy out;
  out.scheme = ToLower(url->scheme());
  out.host = url->host_type() == boost::urls::host_type::ipv6
                 ? "[" + url->host_ipv6_address().to_string() + "]"
                 : std::string(url->host());
  if (url->has_port()) {
    auto p = ParsePort(url->port());
    if (!p || *p == 0) return std::nullopt;
    out.port = *p;
  }
  return out;
}

}  // namespace

ProxyVariables ProxyVariables::FromEnvironment() {
  ProxyVariables v;
  v.HttpsProxy = FirstEnvironment({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
  v.NoProxy = FirstEnvironment({"NO_PROXY", "no_proxy"});
  return v;
}

ProxyVariables ProxyVariables::FromProcess() {
  ProxyVariables v = FromEnvironment();
  // A proxy in the environment wins outright; the system's settings, bypass list included, are
  // then not consulted.
  if (!v.HttpsProxy.empty()) return v;
  // Read once: the settings change seldom, and WinHTTP's reading costs a registry walk.
  static const std::optional<platform::SystemProxy> system = platform::ReadSystemProxy();
  if (!system) return v;
  ProxyVariables fromSystem = FromWindowsProxySettings(system->ProxyList, system->BypassList);
  if (fromSystem.HttpsProxy.empty()) return v;
  // A NO_PROXY of the environment still names hosts that go direct.
  if (!v.NoProxy.empty())
    fromSystem.NoProxy = v.NoProxy + (fromSystem.NoProxy.empty() ? "" : ",") + fromSystem.NoProxy;
  return fromSystem;
}

ProxyVariables FromWindowsProxySettings(std::string_view proxyList, std::string_view bypassList) {
  ProxyVariables v;
  v.FromSystem = true;
  std::string https, plain, socks;
  std::string_view list = proxyList;
  while (!list.empty()) {
    const auto end = list.find_first_of("; \t");
    const auto entry = TrimSpace(list.substr(0, end));
    list = end == std::string_view::npos ? std::string_view{} : list.substr(end + 1);
    if (entry.empty()) continue;
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) {
      if (plain.empty()) plain = entry;
      continue;
    }
    const auto scheme = ToLower(entry.substr(0, eq));
    const auto value = std::string(TrimSpace(entry.substr(eq + 1)));
    if (scheme == "https" && https.empty()) https = value;
    if (scheme == "socks" && socks.empty()) socks = value;
  }
  if (!https.empty()) {
    v.HttpsProxy = https;
  } else if (!plain.empty()) {
    v.HttpsProxy = plain;
  } else if (!socks.empty()) {
    v.HttpsProxy = socks.find("://") == std::string::npos ? "socks5://" + socks : socks;
  }
  std::string bypass;
  list = bypassList;
  while (!list.empty()) {
    // Rewrites the separators to the commas that BypassesProxy splits on: "<local>;*.corp" becomes
    // "<local>,*.corp". Empty pieces are dropped.
    const auto end = list.find_first_of("; \t,");
    const auto entry = TrimSpace(list.substr(0, end));
    list = end == std::string_view::npos ? std::string_view{} : list.substr(end + 1);
    if (entry.empty()) continue;
    if (!bypass.empty()) bypass += ',';
    bypass += entry;
  }
  v.NoProxy = bypass;
  return v;
}

bool BypassesProxy(std::string_view noProxy, std::string_view rawHost, std::uint16_t port) {
  std::string host = ToLower(rawHost);
  // Brackets go before the address is parsed, which accepts only the bare form: "[::1]" becomes
  // "::1". The host is lower-cased like the entries below, so the comparisons can be exact.
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (host.ends_with('.')) host.pop_back();  // a fully qualified name is the same host
  const auto ip = parseAddress(host);
  // A proxy elsewhere cannot reach this machine's loopback interface.
  if (host == "localhost" || host.ends_with(".localhost") || (ip && isLoopback(*ip))) return true;
  std::string_view list = noProxy;
  while (!list.empty()) {
    const auto comma = list.find(',');
    const auto entry = ToLower(TrimSpace(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (entry == "*") return true;
    if (!entry.empty() && excludes(entry, host, port, ip)) return true;
  }
  return false;
}

util::Result<OutboundRoute> OutboundRouteFor(std::string_view socksOption, const ProxyVariables& vars,
                                             std::string_view host, std::uint16_t port) {
  // Comes before the bypass test, so the command line's proxy also applies to loopback hosts and
  // to those in NO_PROXY.
  if (!socksOption.empty()) return OutboundRoute{OutboundRoute::Way::Socks5, std::string(socksOption)};
  const auto proxyText = TrimSpace(vars.HttpsProxy);
  if (proxyText.empty() || BypassesProxy(vars.NoProxy, host, port)) return OutboundRoute{};
  auto parsed = parseProxy(proxyText);
  const std::string origin = vars.FromSystem ? "the system's proxy setting" : "the proxy variable";
  if (!parsed) return util::Error{origin + " names no usable proxy: " + ProxyDisplayName(proxyText)};
  if (parsed->scheme == "socks5" || parsed->scheme == "socks5h") {
    return OutboundRoute{OutboundRoute::Way::Socks5, std::string(proxyText)};
  }
  if (parsed->scheme != "http") {
    return util::Error{origin + " names a proxy of scheme " + parsed->scheme + " (" + parsed->host + ":" +
                       std::to_string(parsed->port) + "); http, socks5 and socks5h are supported"};
  }
  std::string url(proxyText);
  if (url.find("://") == std::string::npos) url = "http://" + url;
  return OutboundRoute{OutboundRoute::Way::Connect, url};
}

std::string ProxyDisplayName(std::string_view proxyUrl) {
  if (auto parsed = parseProxy(proxyUrl)) return parsed->host + ":" + std::to_string(parsed->port);
  std::string_view text = TrimSpace(proxyUrl);
  // Cuts at the last '@', so a password that itself contains one leaves no remainder in the
  // message. The scheme is removed separately for texts without an '@'.
  if (const auto at = text.rfind('@'); at != std::string_view::npos) text = text.substr(at + 1);
  if (const auto scheme = text.find("://"); scheme != std::string_view::npos) text = text.substr(scheme + 3);
  return std::string(text);
}

}  // namespace bridge::conn
