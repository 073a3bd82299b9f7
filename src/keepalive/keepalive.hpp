#pragma once
// TCP keep-alive with a one-second period on connections that must notice a dead peer soon.

#include "util/error.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>

namespace bridge::keepalive {

inline constexpr std::chrono::seconds kPeriod{1};

// Turns keep-alive on, then sets both the idle time before the first probe and the interval
// between probes to kPeriod. If turning it on fails, that error is returned and nothing
// else is changed. Logs nothing.
util::Error KeepAlive(boost::asio::ip::tcp::socket& socket);

}  // namespace bridge::keepalive
