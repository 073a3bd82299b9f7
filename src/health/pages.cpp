/*
 * Turns a Snapshot of the statistics into the readiness verdict and the Prometheus text page. Both
 * are computed from their arguments alone, with the current time passed in, so the same snapshot
 * and times give the same result. The page is built by appending to one string: each family writes
 * its HELP and TYPE lines, and its samples must follow before the next family starts.
 */
#include "health/pages.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>

namespace bridge::health {

namespace {

// Seconds, rounded up: "waiting 1 s" while any of the wait is left.
std::int64_t ceilSeconds(std::chrono::steady_clock::duration d) {
  // A moment already past counts as 0 rather than a negative number; 1.2 s gives 2.
  if (d <= std::chrono::steady_clock::duration::zero()) return 0;
  return std::chrono::ceil<std::chrono::seconds>(d).count();
}

// Ranks how close a bridge is to being ready, for picking the one reason shown.
int rank(BridgeState state) {
  switch (state) {
    case BridgeState::Established:
      return 3;
    case BridgeState::Connecting:
      return 2;
    case BridgeState::Waiting:
      return 1;
    case BridgeState::GivenUp:
      return 0;
  }
  // Reached only by a value that is none of the enumerators; it ranks lowest, like GivenUp.
  return 0;
}

// Prometheus label values escape backslash, double quote and line feed.
std::string labelValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    // Backslash and quote get a backslash in front and are then appended below, while a line feed
    // is replaced entirely and skips that append. For example, a"b becomes a\"b.
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

// Call once per family, before its samples; the text format allows a single TYPE line for a metric
// name.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

template <class V>
void sample(std::string& out, std::string_view name, std::string_view labels, V value) {
  if (labels.empty()) {
    fmt::format_to(std::back_inserter(out), "{} {}\n", name, value);
  } else {
    // Doubled braces are literal ones in fmt, so the labels end up inside a single pair, as in
    // name{endpoint="0"} 1.
    fmt::format_to(std::back_inserter(out), "{}{{{}}} {}\n", name, labels, value);
  }
}

// A family with one sample per server endpoint; value gives none for a bridge it does not apply to.
template <class F>
void perBridge(std::string& out, std::string_view name, std::string_view type, std::string_view help,
               const Snapshot& s, F value) {
  // Written even when no bridge yields a sample, so the family is still described on the page.
  family(out, name, type, help);
  for (const auto& [index, b] : s.Bridges) {
    if (auto v = value(b)) sample(out, name, fmt::format("endpoint=\"{}\"", index), *v);
  }
}

// A family with one sample per local proxy kind.
template <class V>
void perKind(std::string& out, std::string_view name, std::string_view type, std::string_view help,
             const std::array<V, kProxyKinds>& values) {
  family(out, name, type, help);
  // The index is cast to the enum, so the kinds have to be numbered from 0 without gaps up to
  // kProxyKinds. Kinds with a value of zero are listed too.
  for (std::size_t i = 0; i < kProxyKinds; ++i) {
    sample(out, name, fmt::format("proxy=\"{}\"", ProxyKindName(static_cast<ProxyKind>(i))), values[i]);
  }
}

}  // namespace

// One established bridge with a recent enough pong is enough for ready. Otherwise the bridge
// closest to ready supplies the single reason shown.
Readiness ReadinessOf(const Snapshot& s, std::chrono::steady_clock::time_point now,
                      std::chrono::steady_clock::duration staleAfter) {
  const Snapshot::Bridge* best = nullptr;
  for (const auto& [index, b] : s.Bridges) {
    // The limit is inclusive: with 20 s allowed, a pong exactly 20 s old still counts. An
    // established bridge that gets past this line is therefore stale.
    if (b.State == BridgeState::Established && now - b.LastPong <= staleAfter) return {true, "established"};
    // A higher rank wins, and between two waiting bridges the one due sooner: with waits of 30 s
    // and 5 s left, the reason names 5 s. In other ties the first one seen stays.
    if (!best || rank(b.State) > rank(best->State) ||
        (b.State == BridgeState::Waiting && best->State == BridgeState::Waiting &&
         b.WaitUntil < best->WaitUntil)) {
      best = &b;
    }
  }
  if (!best) return {false, "connecting"};  // logging in, no bridge client yet
  switch (best->State) {
    case BridgeState::Established:
      // A stale heartbeat is the reason even if another bridge is connecting, since Established
      // ranks highest. An age of 20.4 s is shown as 21.
      return {false, fmt::format("heartbeat not answered for {} s", ceilSeconds(now - best->LastPong))};
    case BridgeState::Connecting:
      return {false, "connecting"};
    case BridgeState::Waiting:
      return {false, fmt::format("waiting {} s before reconnecting", ceilSeconds(best->WaitUntil - now))};
    case BridgeState::GivenUp:
      return {false, "given up"};
  }
  return {false, "connecting"};
}

std::string MetricsPage(const Snapshot& s, std::int64_t nowUnix, const BuildInfo& build) {
  std::string out;
  family(out, "bridge_client_build_info", "gauge", "The running build: its version and commit.");
  // The value is a constant 1; the information is in the labels, which are escaped because the
  // build strings are free text.
  sample(out, "bridge_client_build_info",
         fmt::format("version=\"{}\",commit=\"{}\"", labelValue(build.Version), labelValue(build.Commit)), 1);

  family(out, "bridge_client_bridges_established_total", "counter",
         "Control connections that reached an established bridge.");
  sample(out, "bridge_client_bridges_established_total", "", s.BridgesEstablished);

  perBridge(out, "bridge_client_bridge_up", "gauge",
            "1 while the bridge of this server endpoint is established, else 0.", s,
            [](const Snapshot::Bridge& b) {
              // Looks at the state alone, not the age of the last pong, so this can be 1 while the
              // readiness check reports an unanswered heartbeat.
              return std::optional<int>(b.State == BridgeState::Established ? 1 : 0);
            });

  family(out, "bridge_client_reconnects_total", "counter", "Control connections that ended, by cause.");
  for (std::size_t i = 0; i < kReconnectCauses; ++i) {
    // Each cause gets a sample even at zero, so its series exists before the first such reconnect.
    sample(out, "bridge_client_reconnects_total",
           fmt::format("cause=\"{}\"", ReconnectCauseName(static_cast<ReconnectCause>(i))), s.Reconnects[i]);
  }

  perBridge(out, "bridge_client_heartbeat_round_trip_seconds", "gauge",
            "The last ping's time until its pong, per server endpoint.", s, [](const Snapshot::Bridge& b) {
              // A negative round trip means none has been measured, and the sample is left out
              // rather than shown as a false number.
              return b.HeartbeatRoundTrip < 0 ? std::nullopt : std::optional<double>(b.HeartbeatRoundTrip);
            });
  perBridge(out, "bridge_client_bridge_token_expiry_seconds", "gauge",
            "Seconds until the bridge token expires (negative once expired), per server endpoint.", s,
            [nowUnix](const Snapshot::Bridge& b) {
              // 0 stands for no known expiry and gives no sample. Otherwise an expiry of 1000 seen
              // at 1060 gives -60.
              return b.TokenExpiresAt == 0 ? std::nullopt
                                           : std::optional<std::int64_t>(b.TokenExpiresAt - nowUnix);
            });

  family(out, "bridge_client_proxy_connections_open", "gauge", "Proxy connections open now.");
  sample(out, "bridge_client_proxy_connections_open", "", s.ProxyConnectionsOpen);

  perKind(out, "bridge_client_tunnels_open", "gauge", "Tunnels open now, by local proxy kind.",
          s.TunnelsOpen);
  perKind(out, "bridge_client_tunnels_opened_total", "counter", "Tunnels opened, by local proxy kind.",
          s.TunnelsOpened);
  family(out, "bridge_client_tunnels_refused_total", "counter",
         "Tunnels refused because no local proxy was there to serve them.");
  sample(out, "bridge_client_tunnels_refused_total", "", s.TunnelsRefused);

  family(out, "bridge_client_tunnel_bytes_total", "counter", "Bytes carried by tunnels, by direction.");
  // Both directions are samples of one family, told apart by the label, so they share the header
  // above and can be summed.
  sample(out, "bridge_client_tunnel_bytes_total", "direction=\"to_application\"", s.BytesToApplication);
  sample(out, "bridge_client_tunnel_bytes_total", "direction=\"to_cloud\"", s.BytesToCloud);

  family(out, "bridge_client_local_proxy_errors_total", "counter",
         "Tunnels whose local leg could not be opened or set up.");
  sample(out, "bridge_client_local_proxy_errors_total", "", s.LocalProxyErrors);
  return out;
}

}  // namespace bridge::health
