#pragma once
// The loopback listener both local proxies serve from.

#include "proxy/relay.hpp"
#include "util/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <string_view>

namespace bridge::proxy {

// Opens acceptor on 127.0.0.1:port (0: the system picks) and returns the bound port. The
// proxies are for this machine's own tunnel legs: nothing else may reach them.
util::Result<std::uint16_t> ListenLoopback(boost::asio::ip::tcp::acceptor& acceptor, std::uint16_t port);

// Accepts until the listener fails (or is closed) and returns that error. Each client gets
// TCP_NODELAY and a task of its own on the acceptor's executor; task names the task in the
// warning a thrown failure leaves, and must outlive the process (a literal).
boost::asio::awaitable<util::Error> AcceptLoop(boost::asio::ip::tcp::acceptor& acceptor,
                                               std::function<boost::asio::awaitable<void>(Socket)> serve,
                                               std::string_view task);

}  // namespace bridge::proxy
