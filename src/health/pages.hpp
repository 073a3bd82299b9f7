#pragma once
// The texts the health listener serves, made from a snapshot so that they can be checked
// without a socket or a clock.

#include "health/stats.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace bridge::health {

struct Readiness {
  bool Ready = false;
  std::string Reason;  // one line, no line feed: "established", "connecting", ...
};

// Ready while at least one bridge is established and its heartbeat was answered within
// staleAfter; otherwise the reason of the bridge closest to being ready.
Readiness ReadinessOf(const Snapshot& s, std::chrono::steady_clock::time_point now,
                      std::chrono::steady_clock::duration staleAfter);

struct BuildInfo {
  std::string_view Version;
  std::string_view Commit;
};

// The Prometheus text exposition (format 0.0.4) of s. nowUnix: the wall clock in Unix
// seconds, for the token's remaining life.
std::string MetricsPage(const Snapshot& s, std::int64_t nowUnix, const BuildInfo& build);

}  // namespace bridge::health
