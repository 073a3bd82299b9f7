#pragma once
// The first byte of a new tunnel, and of a new direct TCP connection, in microseconds.

#include "platform.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace bridge::bench {

// From opening the tunnel to the application's greeting; -1 when it failed.
asio::awaitable<double> TunnelFirstByte(std::shared_ptr<testsupport::ProxySession> proxy, Kind kind,
                                        std::uint16_t appPort);
// The same exchange straight over loopback TCP.
asio::awaitable<double> DirectFirstByte(std::uint16_t appPort);

// The q-quantile (0 to 1) of v, which is not empty.
double Percentile(std::vector<double> v, double q);

}  // namespace bridge::bench
