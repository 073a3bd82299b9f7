#pragma once
// Every outgoing TCP connection of the program is opened here.

#include "conn/logged_conn.hpp"
#include "conn/tls_config.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace bridge::conn {

// Dials address ("host:port", an IPv6 host in brackets) directly, or through the SOCKS5
// proxy named by proxyUrl (socks5:// or socks5h://; empty means none), and wraps the TCP
// connection as a LoggedConn of type typ. With tls, a TLS client is layered on it whose
// handshake runs on the first Read or Write, so a certificate the settings refuse makes that
// operation fail, not Dial. The connection lives on ex, with TCP_NODELAY set. Sets no
// time-out and logs nothing.
boost::asio::awaitable<util::Result<std::shared_ptr<LoggedConn>>> Dial(boost::asio::any_io_executor ex,
                                                                       std::string address, std::string typ,
                                                                       std::optional<TlsConfig> tls,
                                                                       std::string proxyUrl);
// The same on the calling coroutine's executor.
boost::asio::awaitable<util::Result<std::shared_ptr<LoggedConn>>> Dial(std::string address, std::string typ,
                                                                       std::optional<TlsConfig> tls,
                                                                       std::string proxyUrl);

// Dials a bridge server: like Dial, but the way out is the one OutboundRouteFor
// (outbound_proxy.hpp) names for the address: the SOCKS5 proxy socksProxyUrl when it is set,
// else the proxy that the environment (or, on Windows, the system's settings) names for https,
// reached with CONNECT or SOCKS5, else direct. A failure of the proxy is the returned error,
// which names the proxy by host and port only.
boost::asio::awaitable<util::Result<std::shared_ptr<LoggedConn>>> DialBridge(std::string address,
                                                                             std::string typ,
                                                                             std::optional<TlsConfig> tls,
                                                                             std::string socksProxyUrl);

struct HostPort {
  std::string Host;  // without brackets
  std::uint16_t Port = 0;
};
// Splits "host:port" / "[v6]:port"; the port must be a number from 0 to 65535.
util::Result<HostPort> SplitHostPort(std::string_view address);

// A direct TCP connection to host:port, trying each resolved address in turn.
boost::asio::awaitable<util::Result<boost::asio::ip::tcp::socket>> DialTcpSocket(
    boost::asio::any_io_executor ex, std::string host, std::uint16_t port);

}  // namespace bridge::conn
