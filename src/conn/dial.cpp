/*
 * Turns an address into a connected LoggedConn. SplitHostPort takes the address apart, a socket is
 * connected directly or through a proxy, and wrapDialled finishes it with its options, its
 * identity and an optional TLS layer. DialBridge first picks a route: a CONNECT proxy is handled
 * there, and the other routes go on to Dial, which knows SOCKS5 and direct connections. Failures
 * travel back as error values, and the calls share no state.
 */
#include "conn/dial.hpp"

#include "conn/http_connect.hpp"
#include "conn/outbound_proxy.hpp"
#include "conn/socks5_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>

namespace bridge::conn {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// For "[::1]:8080" the bracket closes at index 4, so the host is the 3 characters from index 1 and
// the port starts at index 6.
util::Result<HostPort> SplitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) {
    return util::Error{"address " + std::string(address) + ": " + std::string(why)};
  };
  std::string_view host;
  std::string_view port;
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    // The length test comes first, so that "[::1]" alone does not index past its end.
    if (close + 1 >= address.size() || address[close + 1] != ':') return fail("missing port in address");
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    host = address.substr(0, colon);
    // An IPv6 host without brackets is ambiguous and refused: "::1:80" splits at its last colon
    // into "::1" and "80", and the host still holds colons.
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    port = address.substr(colon + 1);
  }
  // Wider than a port, so 65536 parses and is then refused by the range check. The end pointer
  // must reach the last character, or "80x" would pass as 80.
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || value > 65535) {
    return fail("invalid port");
  }
  return HostPort{std::string(host), static_cast<std::uint16_t>(value)};
}

// Returns the first socket that connects, in the resolver's order; when none does, the error of
// the last attempt.
asio::awaitable<util::Result<tcp::socket>> DialTcpSocket(asio::any_io_executor ex, std::string host,
                                                         std::uint16_t port) {
  // For error texts only: the brackets go back around an IPv6 host here, while the resolver gets
  // the bare host.
  std::string target =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  tcp::resolver resolver(ex);
  // The port is already a number, so numeric_service spares a lookup of service names. as_tuple
  // hands errors back as values where use_awaitable alone would throw.
  auto [rerr, endpoints] = co_await resolver.async_resolve(
      host, std::to_string(port), tcp::resolver::numeric_service, asio::as_tuple(asio::use_awaitable));
  if (rerr) co_return util::Error{rerr, "dial tcp: lookup " + host + ": " + rerr.message()};
  // Each socket is opened here: Asio's range connect reports a socket it could not open (out
  // of descriptors) as "Operation canceled", hiding the reason.
  util::Error last{asio::error::host_not_found, "dial tcp " + target + ": no address"};
  // An empty list leaves the "no address" error in place. Each endpoint gets a new socket, since
  // the next one may be of another address family.
  for (const auto& entry : endpoints) {
    tcp::socket socket(ex);
    boost::system::error_code oerr;
    socket.open(entry.endpoint().protocol(), oerr);
    if (oerr) {
      last = util::Error{oerr, "dial tcp " + target + ": socket: " + oerr.message()};
      continue;
    }
    auto [cerr] = co_await socket.async_connect(entry.endpoint(), asio::as_tuple(asio::use_awaitable));
    if (!cerr) co_return std::move(socket);
    last = util::Error{cerr, "dial tcp " + target + ": connect: " + cerr.message()};
  }
  co_return last;
}

namespace {

// The last steps of every dial, whichever way the socket came.
util::Result<std::shared_ptr<LoggedConn>> wrapDialled(tcp::socket socket, const std::string& address,
                                                      const std::string& typ,
                                                      const std::optional<TlsConfig>& tls,
                                                      const std::string& host) {
  // Tunnelled traffic is interactive (handshakes, small requests, control messages): no
  // byte may wait for Nagle's timer. A socket that refuses only loses latency.
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);

  auto c = wrapTCPConn(std::move(socket), typ, log::EmptyFields);
  if (!c) return util::Error{"dial tcp " + address + ": cannot make a connection id"};
  // The host is the dialled target even when a proxy carries the connection, because the
  // certificate must match the target and not the proxy.
  if (tls) {
    if (auto err = c->StartTLS(*tls, host)) return err;
  }
  return c;
}

}  // namespace

asio::awaitable<util::Result<std::shared_ptr<LoggedConn>>> Dial(asio::any_io_executor ex, std::string address,
                                                                std::string typ, std::optional<TlsConfig> tls,
                                                                std::string proxyUrl) {
  // The proxy URL is parsed before anything touches the network, so an unknown scheme fails
  // without a lookup or a connection.
  std::optional<Socks5Dialer> socks;
  if (!proxyUrl.empty()) {
    auto dialer = NewSocks5Dialer(proxyUrl);
    if (!dialer) co_return dialer.error();
    socks = std::move(*dialer);
  }
  auto target = SplitHostPort(address);
  if (!target) co_return util::Error{"dial tcp: " + target.error().Text()};

  // Plain statements around co_await: g++ 12 frees the result of a co_await inside ?: early.
  std::optional<tcp::socket> socket;
  if (socks) {
    auto dialled = co_await socks->Dial(ex, target->Host, target->Port);
    if (!dialled) co_return dialled.error();
    socket.emplace(std::move(*dialled));
  } else {
    auto dialled = co_await DialTcpSocket(ex, target->Host, target->Port);
    if (!dialled) co_return dialled.error();
    socket.emplace(std::move(*dialled));
  }
  co_return wrapDialled(std::move(*socket), address, typ, tls, target->Host);
}

asio::awaitable<util::Result<std::shared_ptr<LoggedConn>>> DialBridge(std::string address, std::string typ,
                                                                      std::optional<TlsConfig> tls,
                                                                      std::string socksProxyUrl) {
  auto ex = co_await asio::this_coro::executor;
  auto target = SplitHostPort(address);
  if (!target) co_return util::Error{"dial tcp: " + target.error().Text()};
  // The route depends on the target, so the address is split here already; Dial splits it again
  // for the routes it takes over.
  auto route = OutboundRouteFor(socksProxyUrl, ProxyVariables::FromProcess(), target->Host, target->Port);
  if (!route) co_return route.error();
  // Dial understands the remaining routes through ProxyUrl alone, where an empty one means direct.
  // The arguments are moved only in this branch, which returns, so the CONNECT path below still
  // has them whole.
  if (route->Kind != OutboundRoute::Way::Connect) {
    co_return co_await Dial(std::move(ex), std::move(address), std::move(typ), std::move(tls),
                            std::move(route->ProxyUrl));
  }
  auto dialled = co_await DialHttpProxy(ex, route->ProxyUrl, target->Host, target->Port);
  if (!dialled) co_return dialled.error();
  co_return wrapDialled(std::move(*dialled), address, typ, tls, target->Host);
}

asio::awaitable<util::Result<std::shared_ptr<LoggedConn>>> Dial(std::string address, std::string typ,
                                                                std::optional<TlsConfig> tls,
                                                                std::string proxyUrl) {
  auto ex = co_await asio::this_coro::executor;
  co_return co_await Dial(std::move(ex), std::move(address), std::move(typ), std::move(tls),
                          std::move(proxyUrl));
}

}  // namespace bridge::conn
