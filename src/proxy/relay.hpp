#pragma once
// The byte relay between a proxy client and its target, shared by both local proxies.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <exception>
#include <string_view>

namespace bridge::proxy {

using Socket = boost::asio::ip::tcp::socket;

// Relays both directions until both have ended, then closes both sockets. A direction ends when
// its source ends its sending side: the sending side towards the other peer is shut down and
// the other direction goes on, so a reply still on its way arrives whole. A failed read or
// write (a reset, say) aborts both directions at once. pendingToB is written to b first: bytes
// the caller read past a request header. Memory: a buffer per direction while bytes flow, none
// while it waits.
boost::asio::awaitable<void> Relay(Socket& a, Socket& b, std::string_view pendingToB = {});

// Sets TCP_NODELAY; a socket that refuses it still works, only with delayed small writes.
void SetNoDelay(Socket& s);

}  // namespace bridge::proxy
