#pragma once
// The outbound SOCKS5 client (RFC 1928, user/password from RFC 1929) used by Dial.

#include "util/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bridge::conn {

struct Socks5Auth {
  std::string User;
  std::string Password;
};

struct Socks5Dialer {
  std::string ProxyHost;  // without brackets
  std::uint16_t ProxyPort = 1080;
  // With credentials the proxy is offered no-auth and user/password, else no-auth only.
  std::optional<Socks5Auth> Auth;

  // "host:port" of the proxy, an IPv6 host in brackets.
  std::string ProxyAddress() const;
  // Connects to the proxy and has it connect to host:port; the returned socket then carries
  // the traffic to the target.
  boost::asio::awaitable<util::Result<boost::asio::ip::tcp::socket>> Dial(boost::asio::any_io_executor ex,
                                                                          std::string host,
                                                                          std::uint16_t port) const;
};

// Reads a proxy URL; any scheme but socks5 and socks5h fails with
// "proxy: unknown scheme: <scheme>". No port means 1080; user info without a password gives
// an empty password.
util::Result<Socks5Dialer> NewSocks5Dialer(std::string_view proxyUrl);

// The SOCKS5 exchange on a socket already connected to the proxy: method negotiation,
// optional user/password, then CONNECT to host:port (a name goes as a domain name, an IP
// literal as an address).
boost::asio::awaitable<util::Error> Socks5Handshake(boost::asio::ip::tcp::socket& socket,
                                                    const std::optional<Socks5Auth>& auth, std::string host,
                                                    std::uint16_t port);

}  // namespace bridge::conn
