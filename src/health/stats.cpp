/*
 * Collects the program's counters and per-bridge state and copies them out as a Snapshot. Plain
 * counts are atomics changed without a lock; the bridge cells, the list of live byte blocks and
 * the retired byte totals share mu_. A connection adds bytes to its own block, and foldEnded, run
 * by both ConnectionBytes and Read, moves the counts of released blocks into the totals. Read
 * loads the atomics before it takes the lock, so the two halves of a snapshot may differ by events
 * that came in between.
 */
#include "health/stats.hpp"

namespace bridge::health {

std::string_view ProxyKindName(ProxyKind kind) { return kind == ProxyKind::Http ? "http" : "socks5"; }

std::string_view ReconnectCauseName(ReconnectCause cause) {
  switch (cause) {
    case ReconnectCause::DialFailed:
      return "dial_failed";
    case ReconnectCause::Refused:
      return "refused";
    case ReconnectCause::ConnectionLost:
      return "connection_lost";
    case ReconnectCause::HeartbeatStale:
      return "heartbeat_stale";
    case ReconnectCause::Moved:
      return "moved";
  }
  return "unknown";
}

namespace {
// Each counter stands alone and no other data is published through it, so atomicity is enough and
// no ordering is needed.
constexpr auto kRelaxed = std::memory_order_relaxed;
std::size_t at(ProxyKind kind) { return static_cast<std::size_t>(kind); }
}  // namespace

// The first report for an index creates its cell with default values, so bridges need no
// registration. As this can change the map, the caller must hold mu_.
Stats::BridgeCell& Stats::cell(std::int64_t index) { return bridges_[index]; }

void Stats::BridgeConnecting(std::int64_t index) {
  std::lock_guard lock(mu_);
  cell(index).state = BridgeState::Connecting;
}

void Stats::BridgeEstablished(std::int64_t index) {
  established_.fetch_add(1, kRelaxed);
  std::lock_guard lock(mu_);
  BridgeCell& c = cell(index);
  c.state = BridgeState::Established;
  // Stands in for a first pong; without it a fresh bridge would look stale until its first
  // heartbeat was answered.
  c.lastPong = std::chrono::steady_clock::now();
}

void Stats::BridgeWaiting(std::int64_t index, std::chrono::steady_clock::duration wait) {
  std::lock_guard lock(mu_);
  BridgeCell& c = cell(index);
  c.state = BridgeState::Waiting;
  c.waitUntil = std::chrono::steady_clock::now() + wait;
}

void Stats::BridgeGivenUp(std::int64_t index) {
  std::lock_guard lock(mu_);
  cell(index).state = BridgeState::GivenUp;
}

void Stats::PingSent(std::int64_t index) {
  std::lock_guard lock(mu_);
  cell(index).lastPing = std::chrono::steady_clock::now();
}

void Stats::PongReceived(std::int64_t index) {
  // Taken before the lock, so that time spent waiting for mu_ is not measured as round trip.
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  BridgeCell& c = cell(index);
  c.lastPong = now;
  // A zero time point means no ping was sent yet; roundTrip then keeps its value, -1 from the
  // start.
  if (c.lastPing.time_since_epoch().count() != 0) {
    c.roundTrip = std::chrono::duration<double>(now - c.lastPing).count();
  }
}

void Stats::TokenExpiresAt(std::int64_t index, std::int64_t unixSeconds) {
  std::lock_guard lock(mu_);
  cell(index).tokenExpiresAt = unixSeconds;
}

void Stats::Reconnect(ReconnectCause cause) {
  reconnects_[static_cast<std::size_t>(cause)].fetch_add(1, kRelaxed);
}

void Stats::ProxyConnectionOpened() { proxyConnections_.fetch_add(1, kRelaxed); }
void Stats::ProxyConnectionClosed() { proxyConnections_.fetch_sub(1, kRelaxed); }

void Stats::TunnelOpened(ProxyKind kind) {
  tunnelsOpen_[at(kind)].fetch_add(1, kRelaxed);
  tunnelsOpened_[at(kind)].fetch_add(1, kRelaxed);
}
void Stats::TunnelClosed(ProxyKind kind) { tunnelsOpen_[at(kind)].fetch_sub(1, kRelaxed); }
void Stats::TunnelRefused() { refused_.fetch_add(1, kRelaxed); }
void Stats::LocalProxyError() { localProxyErrors_.fetch_add(1, kRelaxed); }

void Stats::foldEnded() const {
  // Only this list still holds a block whose connection has ended, and only under this lock
  // can anyone get a new reference to it: its counts are final and move into the totals
  // exactly once, so the totals never go down between two scrapes.
  std::erase_if(live_, [this](const std::shared_ptr<ByteCounts>& counts) {
    // The list holds one reference; a second one means the connection can still add bytes.
    if (counts.use_count() > 1) return false;
    retiredToApplication_ += counts->ToApplication.load(kRelaxed);
    retiredToCloud_ += counts->ToCloud.load(kRelaxed);
    return true;
  });
}

std::shared_ptr<ByteCounts> Stats::ConnectionBytes() {
  auto counts = std::make_shared<ByteCounts>();
  std::lock_guard lock(mu_);
  // Folding here too keeps ended blocks from piling up in the list when nobody calls Read.
  foldEnded();
  live_.push_back(counts);
  return counts;
}

Snapshot Stats::Read() const {
  Snapshot s;
  s.BridgesEstablished = established_.load(kRelaxed);
  for (std::size_t i = 0; i < kReconnectCauses; ++i) s.Reconnects[i] = reconnects_[i].load(kRelaxed);
  s.ProxyConnectionsOpen = proxyConnections_.load(kRelaxed);
  for (std::size_t i = 0; i < kProxyKinds; ++i) {
    s.TunnelsOpen[i] = tunnelsOpen_[i].load(kRelaxed);
    s.TunnelsOpened[i] = tunnelsOpened_[i].load(kRelaxed);
  }
  s.TunnelsRefused = refused_.load(kRelaxed);
  s.LocalProxyErrors = localProxyErrors_.load(kRelaxed);

  std::lock_guard lock(mu_);
  // Folding before summing puts each block in exactly one place: with 100 bytes retired and 1 in a
  // live block, the sum is 101.
  foldEnded();
  s.BytesToApplication = retiredToApplication_;
  s.BytesToCloud = retiredToCloud_;
  for (const auto& counts : live_) {
    s.BytesToApplication += counts->ToApplication.load(kRelaxed);
    s.BytesToCloud += counts->ToCloud.load(kRelaxed);
  }
  for (const auto& [index, c] : bridges_) {
    // Filled by position, so the order must match the fields of Snapshot::Bridge. lastPing is left
    // out, as it only serves the round trip.
    s.Bridges[index] = {index, c.state, c.waitUntil, c.lastPong, c.tokenExpiresAt, c.roundTrip};
  }
  return s;
}

Stats& Process() {
  static Stats* stats = new Stats;  // never destroyed: loops may report while the process ends
  return *stats;
}

}  // namespace bridge::health
