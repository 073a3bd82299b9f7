/*
 * Pins down ReadinessOf and MetricsPage by handing them snapshots filled in by hand. The readiness
 * test runs a table of bridge sets against one fixed instant and a 20 s stale bound, and compares
 * both the flag and the exact reason. The metrics test sets a few fields, renders one page and
 * looks for whole sample lines in it. No Stats object takes part, so a failure points at the page
 * code and not at the counting.
 */
#include "health/pages.hpp"

#include <gtest/gtest.h>

namespace bridge::health {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Readiness, ReasonOfTheBridgeClosestToReady) {
  // The table's times are offsets from this one instant, and ReadinessOf gets the same value, so
  // the bounds are exact however long the test runs.
  const Clock::time_point now = Clock::now();
  auto bridge = [&](std::int64_t index, BridgeState state, Clock::duration sincePong = 0s,
                    Clock::duration waitLeft = 0s) {
    Snapshot::Bridge b;
    b.Index = index;
    b.State = state;
    b.LastPong = now - sincePong;
    b.WaitUntil = now + waitLeft;
    return b;
  };
  struct Case {
    std::string_view name;
    std::vector<Snapshot::Bridge> bridges;
    bool ready;
    std::string reason;
  };
  const Case cases[] = {
      {"no bridge client yet (logging in)", {}, false, "connecting"},
      {"established, pong recent", {bridge(0, BridgeState::Established, 3s)}, true, "established"},
      {"established at the stale bound", {bridge(0, BridgeState::Established, 20s)}, true, "established"},
      {"established, pongs stayed away",
       {bridge(0, BridgeState::Established, 21s)},
       false,
       "heartbeat not answered for 21 s"},
      {"connecting", {bridge(0, BridgeState::Connecting)}, false, "connecting"},
      {"waiting, part of a second rounds up",
       {bridge(0, BridgeState::Waiting, 0s, 9500ms)},
       false,
       "waiting 10 s before reconnecting"},
      {"given up", {bridge(0, BridgeState::GivenUp)}, false, "given up"},
      {"one of two established is enough",
       {bridge(0, BridgeState::GivenUp), bridge(1, BridgeState::Established, 1s)},
       true,
       "established"},
      {"the sooner of two waits",
       {bridge(0, BridgeState::Waiting, 0s, 40s), bridge(1, BridgeState::Waiting, 0s, 5s)},
       false,
       "waiting 5 s before reconnecting"},
      {"connecting ranks above waiting and given up",
       {bridge(0, BridgeState::Waiting, 0s, 5s), bridge(1, BridgeState::GivenUp),
        bridge(2, BridgeState::Connecting)},
       false,
       "connecting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Snapshot s;
    // The map is keyed by index, so the bridges of one case need distinct indexes; a repeated one
    // would replace the earlier bridge.
    for (const auto& b : c.bridges) s.Bridges[b.Index] = b;
    // With this bound a pong 20 s old still counts as answered, and one 21 s old does not.
    const Readiness r = ReadinessOf(s, now, 20s);
    EXPECT_EQ(r.Ready, c.ready);
    EXPECT_EQ(r.Reason, c.reason);
  }
}

TEST(MetricsPage, SamplesCarryTheirValuesAndLabels) {
  Snapshot s;
  s.BridgesEstablished = 2;
  s.Reconnects[static_cast<std::size_t>(ReconnectCause::HeartbeatStale)] = 3;
  s.TunnelsOpen[static_cast<std::size_t>(ProxyKind::Socks5)] = 4;
  s.TunnelsOpened[static_cast<std::size_t>(ProxyKind::Http)] = 7;
  s.BytesToApplication = 1 << 20;
  Snapshot::Bridge b;
  b.State = BridgeState::Established;
  // Less the 1'000'000 passed as nowUnix below, this gives the expected 600 seconds.
  b.TokenExpiresAt = 1'000'600;
  b.HeartbeatRoundTrip = 0.25;
  s.Bridges[0] = b;
  // The quote inside the commit must come out with a backslash before it, or it would end the
  // label value early.
  const std::string page = MetricsPage(s, 1'000'000, {"4.0", "abc\"1"});
  for (const std::string_view want : {
           "bridge_client_build_info{version=\"4.0\",commit=\"abc\\\"1\"} 1\n",
           "bridge_client_bridges_established_total 2\n",
           "bridge_client_bridge_up{endpoint=\"0\"} 1\n",
           "bridge_client_reconnects_total{cause=\"heartbeat_stale\"} 3\n",
           "bridge_client_reconnects_total{cause=\"dial_failed\"} 0\n",
           "bridge_client_heartbeat_round_trip_seconds{endpoint=\"0\"} 0.25\n",
           "bridge_client_bridge_token_expiry_seconds{endpoint=\"0\"} 600\n",
           "bridge_client_tunnels_open{proxy=\"socks5\"} 4\n",
           "bridge_client_tunnels_opened_total{proxy=\"http\"} 7\n",
           "bridge_client_tunnel_bytes_total{direction=\"to_application\"} 1048576\n",
           "# TYPE bridge_client_tunnel_bytes_total counter\n",
       }) {
    // Searching for substrings leaves the order of the samples free; the line feed ending each
    // wanted text keeps a value of 3 from matching 30.
    EXPECT_NE(page.find(want), std::string::npos) << want << " not in:\n" << page;
  }
}

}  // namespace
}  // namespace bridge::health
