#pragma once
// Transfers of pattern bytes, one way, timed: through tunnels of a program, or through the
// anchors (the plain TLS relay, direct loopback TCP).

#include "platform.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace bridge::bench {

// The load generator's side of a tunnel moves bytes in pieces this big.
inline constexpr std::size_t kPiece = 256 << 10;

struct Reading {
  double seconds = 0;
  double programCpu = 0;  // CPU seconds of the program (or relay) during the transfer
  double loadCpu = 0;     // CPU seconds of the load generator's loop
  double appCpu = 0;      // CPU seconds of the application's loop
  bool ok = false;
  std::uint64_t bytes = 0;
  double MiBs() const { return seconds > 0 ? static_cast<double>(bytes) / (1 << 20) / seconds : 0; }
  double CpuPerGiB() const { return bytes > 0 ? programCpu / (static_cast<double>(bytes) / (1 << 30)) : 0; }
  double LoadShare() const { return seconds > 0 ? loadCpu / seconds : 0; }
  double AppShare() const { return seconds > 0 ? appCpu / seconds : 0; }
  // How busy the two loops of this process were: near 100% would mean they set the pace.
  std::string Busy() const {
    char buf[96];
    std::snprintf(buf, sizeof buf, "load gen %.0f%% / app %.0f%% busy", 100 * LoadShare(), 100 * AppShare());
    return buf;
  }
};

enum class Dir { Up, Down };  // Up: cloud → application (the request body); Down: back

// A stream's pattern seed, new on each call.
std::uint64_t NextSeed();

// n streams, spread over the program's first `connections` proxy connections, bytes in all.
Reading Transfer(World& w, Program& p, Dir dir, std::uint64_t bytes, int streams, int connections);

// The same bytes through the anchors: the TLS relay (at relayPort) or straight to the
// application (relayPort 0).
Reading Anchor(World& w, Dir dir, std::uint64_t bytes, std::uint16_t relayPort);

}  // namespace bridge::bench
