#pragma once
// Tunnels through an HTTP proxy with CONNECT, answering the authentication the proxy asks for
// (Basic, Digest, NTLM, Negotiate) the way libcurl does; the tunnelled socket is then ours.

#include "util/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string>

namespace bridge::conn {

// Connects to the proxy that proxyUrl names ("http://[user:password@]host[:port]"), has it
// open a tunnel to host:port and returns the socket that carries the tunnel, on ex. The
// handshake runs on the blocking workers. Credentials are the URL's; without any, Windows
// offers the logged-in user's to a proxy that asks for NTLM or Negotiate. Every failure names
// the proxy by host and port only and says what went wrong:
//   - the proxy cannot be reached;
//   - it answered 407: the schemes it offers, and whether credentials were missing or refused;
//   - it answered another status: the status line, quoted;
//   - it closed the connection or answered something other than HTTP.
boost::asio::awaitable<util::Result<boost::asio::ip::tcp::socket>> DialHttpProxy(
    boost::asio::any_io_executor ex, std::string proxyUrl, std::string host, std::uint16_t port);

}  // namespace bridge::conn
