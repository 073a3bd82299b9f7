#pragma once
// What the people who run the program can read about it from outside: counters that only
// grow, gauges of what is open now, and each bridge's state for readiness. Written from every
// event loop at once; read when the health listener is scraped. Nothing here logs or blocks
// for long: the data path pays one uncontended relaxed add per transfer.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace bridge::health {

// The kind of local proxy a tunnel went through.
enum class ProxyKind : std::size_t { Http, Socks5 };
inline constexpr std::size_t kProxyKinds = 2;
std::string_view ProxyKindName(ProxyKind kind);  // "http", "socks5"

// Why a control connection ended and is about to be dialled again.
enum class ReconnectCause : std::size_t {
  DialFailed,      // no connection, or the TLS handshake failed
  Refused,         // the bridge server answered the log-in with an error
  ConnectionLost,  // the connection ended (read or write failed, closed by the server)
  HeartbeatStale,  // the pongs stayed away too long
  Moved,           // the bridge server sent the client to another instance
};
inline constexpr std::size_t kReconnectCauses = 5;
std::string_view ReconnectCauseName(ReconnectCause cause);

// Bytes of one proxy connection's tunnels. The connection's own loop adds; a scrape reads. Once
// the connection lets go of it, its counts are folded into the process's totals.
struct ByteCounts {
  std::atomic<std::uint64_t> ToApplication{0};
  std::atomic<std::uint64_t> ToCloud{0};
};

// A bridge client's state as readiness sees it.
enum class BridgeState { Connecting, Established, Waiting, GivenUp };

// A point-in-time copy of everything, for the exposition and for tests.
struct Snapshot {
  struct Bridge {
    std::int64_t Index = 0;
    BridgeState State = BridgeState::Connecting;
    std::chrono::steady_clock::time_point WaitUntil{};  // Waiting only
    std::chrono::steady_clock::time_point LastPong{};   // Established only
    std::int64_t TokenExpiresAt = 0;                    // Unix seconds; 0 when unknown
    double HeartbeatRoundTrip = -1;                     // seconds; negative before the first pong
  };
  std::uint64_t BridgesEstablished = 0;
  std::array<std::uint64_t, kReconnectCauses> Reconnects{};
  std::int64_t ProxyConnectionsOpen = 0;
  std::array<std::int64_t, kProxyKinds> TunnelsOpen{};
  std::array<std::uint64_t, kProxyKinds> TunnelsOpened{};
  std::uint64_t TunnelsRefused = 0;
  std::uint64_t BytesToApplication = 0;
  std::uint64_t BytesToCloud = 0;
  std::uint64_t LocalProxyErrors = 0;
  std::map<std::int64_t, Bridge> Bridges;  // by endpoint index
};

class Stats {
 public:
  // ---- bridges, by endpoint index ----
  void BridgeConnecting(std::int64_t index);
  // Counts an establishment and starts the heartbeat's clock.
  void BridgeEstablished(std::int64_t index);
  void BridgeWaiting(std::int64_t index, std::chrono::steady_clock::duration wait);
  void BridgeGivenUp(std::int64_t index);
  void PingSent(std::int64_t index);
  void PongReceived(std::int64_t index);
  void TokenExpiresAt(std::int64_t index, std::int64_t unixSeconds);
  void Reconnect(ReconnectCause cause);

  // ---- proxy connections and tunnels ----
  void ProxyConnectionOpened();
  void ProxyConnectionClosed();
  void TunnelOpened(ProxyKind kind);
  void TunnelClosed(ProxyKind kind);
  void TunnelRefused();
  void LocalProxyError();
  // A block for one connection's byte counts; hold it while the connection lives.
  std::shared_ptr<ByteCounts> ConnectionBytes();

  Snapshot Read() const;

 private:
  struct BridgeCell {
    BridgeState state = BridgeState::Connecting;
    std::chrono::steady_clock::time_point waitUntil{};
    std::chrono::steady_clock::time_point lastPong{};
    std::chrono::steady_clock::time_point lastPing{};
    std::int64_t tokenExpiresAt = 0;
    double roundTrip = -1;
  };
  BridgeCell& cell(std::int64_t index);  // under mu_
  void foldEnded() const;                // under mu_

  mutable std::mutex mu_;  // the bridges and the list of live byte blocks; never held long
  std::map<std::int64_t, BridgeCell> bridges_;
  mutable std::list<std::shared_ptr<ByteCounts>> live_;
  mutable std::uint64_t retiredToApplication_ = 0;
  mutable std::uint64_t retiredToCloud_ = 0;

  std::atomic<std::uint64_t> established_{0};
  std::array<std::atomic<std::uint64_t>, kReconnectCauses> reconnects_{};
  std::atomic<std::int64_t> proxyConnections_{0};
  std::array<std::atomic<std::int64_t>, kProxyKinds> tunnelsOpen_{};
  std::array<std::atomic<std::uint64_t>, kProxyKinds> tunnelsOpened_{};
  std::atomic<std::uint64_t> refused_{0};
  std::atomic<std::uint64_t> localProxyErrors_{0};
};

// The process's one set; every part of the program reports here, whether or not anyone
// listens.
Stats& Process();

}  // namespace bridge::health
