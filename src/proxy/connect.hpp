#pragma once
// Outgoing connections of both local proxies to the targets their clients name.

#include "proxy/relay.hpp"
#include "util/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

namespace bridge::proxy {

// Connects to host:port: an address as it is, a name through the system resolver with each
// of its addresses tried in turn. The error is the last attempt's own (refused, unreachable,
// too many open files...), never a stand-in for it. The socket has TCP_NODELAY.
boost::asio::awaitable<util::Result<Socket>> ConnectTarget(const boost::asio::any_io_executor& ex,
                                                           const std::string& host, std::uint16_t port);

}  // namespace bridge::proxy
