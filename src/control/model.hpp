#pragma once
// The control state of one bridge client towards one bridge-server endpoint, shared by every
// run of its control loop and its heartbeats; the client's tunnels (tunnel/tunnels.hpp) read
// what they need of it through tunnel::ControlView.
//
// Access rules (the tasks are those of one bridge client; any of them may run on any thread):
//   fixed at creation      logger, metrics, updateStatus, serverAddr, serverEndpointIndex,
//                          access info, bridge name/uuid, organisation and user ids, TLS and
//                          HTTP/2 settings, config, outbound SOCKS URL, tunnels,
//                          maximumFailedPongCount, events queue, registry: read without locks.
//   control loop's task    id, serverVersion, bridge, connStatus: written there only; kept
//                          under a short lock because proxy tasks of earlier runs read id and
//                          bridge while a new run writes them.
//   token lock             jwtToken and jwtTokenExpiresAt (updateJWTData, getJWTData).
//   atomics                the retry timing (control loop, heartbeats, the retry loop) and the
//                          last stale report (heartbeats, which may outlive their run).

#include "conn/conn.hpp"
#include "conn/logged_conn.hpp"
#include "conn/tls_config.hpp"
#include "control/client_metrics.hpp"
#include "control/configuration.hpp"
#include "control/connect_event.hpp"
#include "control/events_registry.hpp"
#include "control/jwt.hpp"
#include "control/retry_wait.hpp"
#include "http2/server.hpp"
#include "keepalive/keepalive.hpp"
#include "log/logger.hpp"
#include "tamsorin/entities.hpp"
#include "task/task.hpp"
#include "tunnel/control_view.hpp"
#include "tunnel/tunnels.hpp"
#include "util/error.hpp"
#include "util/gofmt.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace bridge::client {

// Integer types of their own; the only values ever stored are 0 and, for ConnStatus, 2.
enum class ConnStatus : int {};
enum class UpdateStatus : int {};
inline constexpr ConnStatus kBridgeEstablished{2};

// The allocated bridge.
struct Bridge {
  std::string Port;       // from NewBridge
  std::string LocalAddr;  // what the local leg dials: the local proxy's address
};

// The heartbeat's periods. The program always runs with these defaults; tests shorten them
// (SetHeartbeatPeriods) so a stale connection shows within a test's time bound.
struct HeartbeatPeriods {
  util::Duration Ping = std::chrono::seconds(5);
  util::Duration PongCheck = std::chrono::seconds(1);
  util::Duration Token = std::chrono::seconds(5);
  // Grace after the last pong, and the least spacing of stale reports.
  util::Duration PongTolerance = std::chrono::seconds(15);
  // Until the heartbeat starts nothing else watches a run's connection: a server that goes
  // silent between the TLS handshake and AuthResp would hold the bridge client for ever.
  util::Duration SetUp = std::chrono::seconds(30);
};

// The current bridge token and its "exp" (Unix seconds, 0 when none was decoded).
struct JWTData {
  std::string Token;
  std::int64_t ExpiresAt = 0;
};

// The text of the error (of kind util::ErrorKind::HandedOver) with which Run says that a
// follow-up connect event has been queued and the bridge client ends.
inline constexpr std::string_view kBridgeAlreadyExists = "Bridge already exists";

// The reconnect back-off's bounds.
inline constexpr util::Duration kInitialConnectionWait = std::chrono::seconds(5);
inline constexpr util::Duration kMaximumConnectionWait = std::chrono::seconds(300);

class Model;

// Builds the model of a bridge client (never fails). `config` is shared with the bridge
// client, not copied. `events` is the clients manager's queue, into which moves are put;
// `registry` the process's events registry, from which a refused move releases its event
// before queueing the next one. The model's tasks and its tunnels' (proxy connections, local
// proxies) are started on `ex`; channels are bound to it.
std::shared_ptr<Model> newClientModel(boost::asio::any_io_executor ex, std::shared_ptr<Configuration> config,
                                      std::shared_ptr<EventsQueue> events,
                                      std::shared_ptr<EventsRegistry> registry);

// Owned through std::shared_ptr: tasks it starts hold it (shared_from_this) and may outlive
// the run that started them.
class Model : public std::enable_shared_from_this<Model>, public tunnel::ControlView {
  struct Key {};  // only newClientModel constructs

 public:
  Model(Key, boost::asio::any_io_executor ex, std::shared_ptr<Configuration> config,
        std::shared_ptr<EventsQueue> events, std::shared_ptr<EventsRegistry> registry);
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;
  ~Model() override;

  // ---- control loop (control_loop.cpp) ----

  // One control connection from dial to failure. The four values come unchanged from the
  // bridge client's connect event. Empty: the connection ended and the caller retries;
  // of kind util::ErrorKind::HandedOver ("Bridge already exists"): a follow-up event is
  // queued, the bridge client ends; other errors: refused, the caller reports to the old
  // instance and retries.
  boost::asio::awaitable<util::Error> Run(std::optional<TimePoint> retryUntil,
                                          std::optional<util::Duration> retryWait,
                                          std::shared_ptr<ControlConnCell> oldInstanceConnection,
                                          std::string newInstanceUrl);

  // ---- retry timing ----

  // Back to a 5-second wait and no accumulated retry time: the connection proved healthy.
  void ResetConnectionWaitInterval();
  util::Duration CurrentConnectionWaitInterval() const;
  util::Duration CurrentConnectionTotalRetryTime() const;
  // After a wait has been slept: adds it to the total, then doubles it within 5 s..300 s.
  // Called by the bridge client's retry loop only, between runs.
  void IncreaseConnectionWait();

  // ---- identity and versions ----

  std::string GetServerVersion() const;
  std::string GetClientVersion() const;  // "4.0"
  std::string Id() const;
  void SetId(std::string id);  // control loop's task
  void SetServerVersion(std::string version);
  Bridge GetBridge() const;
  void SetBridge(Bridge bridge);
  ConnStatus GetConnStatus() const;
  void SetConnStatus(ConnStatus status);
  UpdateStatus GetUpdateStatus() const { return updateStatus_; }

  // ---- what the tunnels read (tunnel::ControlView) ----

  std::string ClientId() const override { return Id(); }
  std::string Token() const override { return getJWTData().Token; }
  std::string BridgeLocalAddr() const override { return GetBridge().LocalAddr; }

  // ---- bridge tokens (tokens.cpp) ----

  // Stores the token, then its expiry if it decodes. On failure logs "Failed to parse JWT: %s"
  // at error on the global logger; the token is replaced anyway and the expiry kept.
  util::Error updateJWTData(std::string token);
  JWTData getJWTData() const;

  // ---- reconnect handling (reconnect.cpp) ----

  // After a refusal (errorCode 2: the bridge already exists there) or an unreadable answer
  // (1): retries a move within its deadline by releasing the event's registry count and
  // queueing the next event, sleeping `retryWait` first when given. Empty: queued, the run
  // ends with "Bridge already exists". Otherwise the error to go on with: `err` itself when
  // nothing is retried, or the registry's error.
  boost::asio::awaitable<util::Error> handleRetry(std::shared_ptr<ControlConnCell> oldInstanceConnection,
                                                  util::Error err, std::int64_t errorCode,
                                                  std::optional<TimePoint> retryUntil,
                                                  std::optional<util::Duration> retryWait,
                                                  std::string newInstanceUrl);

  // ---- heartbeat (heartbeat.cpp) ----

  // Runs until a write fails or the pongs stay away too long; closes `c` on every way out.
  // `lastPong` holds Unix nanoseconds, stored atomically by the control loop on every Pong.
  boost::asio::awaitable<void> heartbeat(std::shared_ptr<std::atomic<std::int64_t>> lastPong,
                                         std::shared_ptr<conn::Conn> c);
  std::int64_t LastCheckForFailedPong() const;  // Unix nanoseconds, 0 initially
  void SetLastCheckForFailedPong(std::int64_t unixNanos);
  // Tests only, before the first Run.
  void SetHeartbeatPeriods(HeartbeatPeriods periods) { heartbeatPeriods_ = periods; }
  const HeartbeatPeriods& GetHeartbeatPeriods() const { return heartbeatPeriods_; }
  // How every connection we dial (control, proxy, local leg) gets its keep-alive. Tests only,
  // before the first Run: a socket that refuses cannot be made on demand.
  using KeepAliveSetter = tunnel::Tunnels::KeepAliveSetter;
  void SetKeepAliveSetter(KeepAliveSetter setter) {
    keepAlive_ = setter;
    tunnels_->SetKeepAliveSetter(std::move(setter));
  }
  // Where each new proxy connection runs (tunnel::Tunnels::SetConnectionLoops). Set before Run.
  void SetConnectionLoops(tunnel::Tunnels::LoopPicker next) { tunnels_->SetConnectionLoops(std::move(next)); }

  // ---- the control connection's upgrade (upgrade.cpp) ----

  // Serves HTTP/2 on the control connection `c` and returns the message connection
  // ("http2-client") through which the control loop goes on.
  boost::asio::awaitable<util::Result<std::shared_ptr<conn::Conn>>> upgradeTCPConnectionToHTTP2(
      std::shared_ptr<conn::Conn> c);

  // ---- the tunnels ----

  // A proxy connection the server asked for (ReqProxy), as a task of its own.
  void handleReqProxy() { tunnels_->handleReqProxy(shared_from_this()); }
  // The bridge's local proxy (tunnel::Tunnels::StartBridgeProxy), of the configured type.
  void StartBridgeProxy() { tunnels_->StartBridgeProxy(config_->ProxyType); }
  // The local proxy's address once a bridge is set up: the application proxy or ours.
  std::string ClientProxyURL() const { return tunnels_->ClientProxyURL(); }
  const std::shared_ptr<tunnel::Tunnels>& GetTunnels() const { return tunnels_; }

  // ---- fixed at creation ----

  const log::BridgeLogger& GetLogger() const { return logger_; }
  // Where a task of this model reports a thrown failure: the model's own logger.
  task::TaskLog TaskLogFor(std::string format, std::string task) const {
    return {std::move(format), std::move(task), std::make_shared<const log::BridgeLogger>(logger_)};
  }
  const ClientMetrics& Metrics() const { return metrics_; }
  const std::string& ServerAddr() const { return serverAddr_; }
  std::int64_t ServerEndpointIndex() const { return serverEndpointIndex_; }
  const tamsorin::AccessInfo& TamsorinAccessInfo() const { return tamsorinAccessInfo_; }
  const std::string& BridgeName() const { return bridgeName_; }
  const std::string& BridgeUuid() const { return bridgeUuid_; }
  std::int64_t OrganizationId() const { return organizationId_; }
  std::int64_t UserId() const { return userId_; }
  const conn::TlsConfig& TlsSettings() const { return tlsConfig_; }
  const std::shared_ptr<Configuration>& Config() const { return config_; }
  // "socks5://host:port", or empty when the server is dialled directly.
  const std::string& OutboundSocksProxyUrl() const { return outboundSocksProxyUrl_; }
  const http2::Http2ServerSettings& Http2Settings() const { return http2Server_; }
  std::int64_t MaximumFailedPongCount() const { return maximumFailedPongCount_; }
  const std::shared_ptr<EventsQueue>& GetEventsQueue() const { return eventsQueue_; }
  const std::shared_ptr<EventsRegistry>& Registry() const { return registry_; }
  const boost::asio::any_io_executor& GetExecutor() const { return executor_; }

 private:
  // Dials serverAddr as "ctl" with the TLS settings and the outbound proxy; logs a failure.
  boost::asio::awaitable<util::Result<std::shared_ptr<conn::LoggedConn>>> connect();

  log::BridgeLogger logger_;
  std::string id_;
  Bridge bridge_;
  std::string serverVersion_;
  ClientMetrics metrics_;
  const UpdateStatus updateStatus_{0};
  ConnStatus connStatus_{0};
  std::string serverAddr_;
  std::int64_t serverEndpointIndex_ = 0;
  tamsorin::AccessInfo tamsorinAccessInfo_;
  std::string bridgeName_;
  const std::string bridgeUuid_;  // never assigned; sent empty
  std::int64_t organizationId_ = 0;
  std::int64_t userId_ = 0;
  conn::TlsConfig tlsConfig_;
  std::shared_ptr<Configuration> config_;
  std::string outboundSocksProxyUrl_;
  std::atomic<std::int64_t> currentConnectionWaitInterval_;    // nanoseconds
  std::atomic<std::int64_t> currentConnectionTotalRetryTime_;  // nanoseconds
  http2::Http2ServerSettings http2Server_;
  std::string jwtToken_;
  std::int64_t jwtTokenExpiresAt_ = 0;
  mutable std::mutex jwtMutex_;  // not a shared_mutex: see EventsRegistry
  std::atomic<std::int64_t> lastCheckForFailedPong_{0};
  // Connections the heartbeat closed for stale pongs, so the run it ends knows it did not
  // simply lose its connection.
  std::atomic<std::uint64_t> staleKills_{0};
  std::int64_t maximumFailedPongCount_ = 0;
  std::shared_ptr<EventsQueue> eventsQueue_;

  // Not fields of the record above, but what its operations need.
  std::shared_ptr<EventsRegistry> registry_;
  boost::asio::any_io_executor executor_;
  HeartbeatPeriods heartbeatPeriods_;
  KeepAliveSetter keepAlive_ = keepalive::KeepAlive;
  std::shared_ptr<tunnel::Tunnels> tunnels_;
  // Guards id_, serverVersion_, bridge_ and connStatus_; never held across a co_await.
  mutable std::mutex stateMutex_;

  friend std::shared_ptr<Model> newClientModel(boost::asio::any_io_executor, std::shared_ptr<Configuration>,
                                               std::shared_ptr<EventsQueue>, std::shared_ptr<EventsRegistry>);
};

}  // namespace bridge::client
