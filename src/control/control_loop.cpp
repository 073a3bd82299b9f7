#include "control/model.hpp"

#include "conn/dial.hpp"
#include "health/stats.hpp"
#include "msg/frame.hpp"
#include "platform/notify.hpp"
#include "task/task.hpp"
#include "util/id.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

namespace bridge::client {

namespace asio = boost::asio;
using Clock = std::chrono::system_clock;

namespace {

// The marker result: a follow-up connect event has been queued, this bridge client ends.
util::Error bridgeAlreadyExists() {
  return util::Error{util::ErrorKind::HandedOver, std::string(kBridgeAlreadyExists)};
}

// A server's refusal becomes the attempt's error. One in the marker's very words has always
// ended the bridge client as the marker does, so it carries the marker's kind.
util::Error serverRefusal(const std::string& text) {
  if (text == kBridgeAlreadyExists) return bridgeAlreadyExists();
  return util::Error{text};
}
constexpr auto kMoveDeadline = std::chrono::hours(1);

std::int64_t unixNanosNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The raw control connection is closed on every way out of a run, also after the upgrade
// (that ends the HTTP/2 service on it) and when something throws.
struct CloseOnExit {
  std::shared_ptr<conn::Conn> c;
  ~CloseOnExit() { c->Close(); }
};

// Counts the way a run ended, whichever way that is, for the reconnects by cause.
struct CountRunEnd {
  health::ReconnectCause cause = health::ReconnectCause::DialFailed;
  bool counted = true;  // false when the heartbeat counted the end itself
  ~CountRunEnd() {
    if (counted) health::Process().Reconnect(cause);
  }
};

// The service manager hears once, at the first bridge of the process, that the program is up.
void notifyReadyOnce() {
  static std::once_flag once;
  std::call_once(once, [] { (void)platform::NotifyServiceManager("READY=1"); });
}

asio::awaitable<util::Error> writeAcknowledgement(std::shared_ptr<conn::Conn> old) {
  msg::ReconnectClientResp ack;
  co_return co_await msg::WriteMsg(*old, ack);
}

}  // namespace

asio::awaitable<util::Result<std::shared_ptr<conn::LoggedConn>>> Model::connect() {
  auto c = co_await conn::DialBridge(serverAddr_, "ctl", tlsConfig_, outboundSocksProxyUrl_);
  if (!c) {
    logger_.Errorf("Unable to connect to server %s : %v", serverAddr_, c.error());
    co_return c.error();
  }
  if (auto* tcp = (*c)->GetRawTCPConnection()) {
    // Control frames are small and each is awaited by the peer: do not hold them back.
    boost::system::error_code ignored;
    tcp->set_option(asio::ip::tcp::no_delay(true), ignored);
  }
  co_return c;
}

asio::awaitable<util::Error> Model::Run(std::optional<TimePoint> retryUntil,
                                        std::optional<util::Duration> retryWait,
                                        std::shared_ptr<ControlConnCell> oldInstanceConnection,
                                        std::string newInstanceUrl) {
  auto self = shared_from_this();
  // Every failure that ends the run without a result for the caller comes here.
  auto recover = [this](const util::Error& failure) {
    logger_.Debugf("control recovering from failure %v", failure);
    return util::Error{};
  };

  health::Process().BridgeConnecting(serverEndpointIndex_);
  CountRunEnd runEnd;
  auto dialled = co_await connect();
  if (!dialled) co_return recover(dialled.error());
  std::shared_ptr<conn::Conn> raw = *dialled;
  CloseOnExit closeRaw{raw};
  // What a move started from this run answers on: the connection this run currently uses.
  auto cell = std::make_shared<ControlConnCell>(raw);
  // One bound from the TLS handshake (run by the first write) to AuthResp. It stays on the raw
  // connection under the HTTP/2 service, whose read then fails and ends the message connection.
  raw->SetDeadline(Clock::now() + std::chrono::duration_cast<Clock::duration>(heartbeatPeriods_.SetUp));

  logger_.Infof("Setting number of maximum HTTP2 streams for session to %d\n",
                config_->MaximumNumberOfHTTP2ParallelStreams);
  msg::Auth auth;
  auth.Version = "5";
  auth.MmVersion = GetClientVersion();
  auth.TamsorinURL = tamsorinAccessInfo_.ApiEndpoint;
  auth.TamsorinAuthToken = tamsorinAccessInfo_.AuthToken;
  auth.BridgeUuid = bridgeUuid_;
  auth.OS = "windows";
  auth.Arch = "amd64";
  auth.ClientId = util::CalculateClientId(bridgeName_, organizationId_);
  auth.MaximumNumberOfHTTP2ParallelStreams = config_->MaximumNumberOfHTTP2ParallelStreams;
  auto authWritten = co_await msg::WriteMsg(*raw, auth);
  if (authWritten) co_return recover(authWritten);
  // The first write ran the TLS handshake: from here on a failure is a lost connection.
  runEnd.cause = health::ReconnectCause::ConnectionLost;

  msg::UpgradeToHTTP2Tunnel upgrade;
  auto upgradeRead = co_await msg::ReadMsgInto(*raw, upgrade);
  if (upgradeRead) {
    // Code 1 is never retried: the failure goes on as a lost connection.
    auto retried =
        co_await handleRetry(oldInstanceConnection, upgradeRead, 1, retryUntil, retryWait, newInstanceUrl);
    if (retried) co_return recover(retried);
    co_return bridgeAlreadyExists();
  }
  if (!upgrade.Error.empty()) {
    runEnd.cause = health::ReconnectCause::Refused;
    auto retried = co_await handleRetry(oldInstanceConnection, serverRefusal(upgrade.Error),
                                        upgrade.ErrorCode, retryUntil, retryWait, newInstanceUrl);
    if (!retried) co_return bridgeAlreadyExists();
    logger_.Errorf("Failed to upgrade tunnel to HTTP2: %s", upgrade.Error);
    co_return retried;
  }
  logger_.Debugf("HTTP2 upgrade message read: %v", &upgrade);

  auto upgraded = co_await upgradeTCPConnectionToHTTP2(raw);
  if (!upgraded) co_return recover(upgraded.error());
  std::shared_ptr<conn::Conn> ctl = *upgraded;
  cell->Set(ctl);
  logger_.Debug("Connection upgraded");
  ResetConnectionWaitInterval();

  msg::AuthResp authResp;
  auto authRespRead = co_await msg::ReadMsgInto(*ctl, authResp);
  if (authRespRead) {
    auto retried =
        co_await handleRetry(oldInstanceConnection, authRespRead, 1, retryUntil, retryWait, newInstanceUrl);
    if (retried) co_return retried;
    co_return bridgeAlreadyExists();
  }
  raw->SetDeadline({});
  logger_.Debugf("Authentication response message read: %v", &authResp);
  if (!authResp.Error.empty()) {
    runEnd.cause = health::ReconnectCause::Refused;
    auto retried = co_await handleRetry(oldInstanceConnection, serverRefusal(authResp.Error),
                                        authResp.ErrorCode, retryUntil, retryWait, newInstanceUrl);
    if (!retried) co_return bridgeAlreadyExists();
    logger_.Errorf("Failed to authenticate to server: %s", authResp.Error);
    co_return retried;
  }
  SetId(authResp.ClientId);
  SetServerVersion(authResp.MmVersion);
  if (auto err = updateJWTData(authResp.JWT)) {
    runEnd.cause = health::ReconnectCause::Refused;
    log::GlobalLogger().Errorf("Failed to update token: %v", err);
    co_return err;
  }

  msg::ReqBridge reqBridge;
  reqBridge.ReqId = util::RandId(8);
  reqBridge.TamsorinAccessInfo = tamsorinAccessInfo_;
  reqBridge.BridgeUuid = bridgeUuid_;
  reqBridge.UserId = userId_;
  reqBridge.OrgId = organizationId_;
  reqBridge.BridgeName = bridgeName_;
  reqBridge.ProxyType = config_->ProxyType;
  reqBridge.JWT = getJWTData().Token;
  auto reqBridgeWritten = co_await msg::WriteMsg(*ctl, reqBridge);
  if (reqBridgeWritten) co_return recover(reqBridgeWritten);

  auto lastPong = std::make_shared<std::atomic<std::int64_t>>(unixNanosNow());
  // Outlives the run when it must: it holds the model and ends on its own.
  auto beat = [self, lastPong, ctl] { return self->heartbeat(lastPong, ctl); };
  asio::co_spawn(ctl->GetExecutor(), std::move(beat),
                 task::OnTaskEnd(TaskLogFor("Error in heartbeat %v; stack: %v", "heartbeat")));

  if (oldInstanceConnection) {
    logger_.Info("Sending acknowledgement to the old instance");
    util::Error err{"the old instance's connection is gone"};
    if (auto old = oldInstanceConnection->Get()) {
      // Written on the old connection's own executor, where its heartbeat writes too.
      err = co_await asio::co_spawn(old->GetExecutor(), writeAcknowledgement(old), asio::use_awaitable);
    }
    if (err) logger_.Errorf("Failed to write back acknowledgement for reconnection %v\n", err);
  }

  const std::uint64_t staleKillsBefore = staleKills_.load();
  for (;;) {
    auto m = co_await msg::ReadMsg(*ctl);
    if (!m) {
      if (staleKills_.load() != staleKillsBefore) runEnd.counted = false;
      co_return recover(m.error());
    }

    if (const auto* reconnect = std::get_if<msg::ReconnectClient>(&*m)) {
      ctl->GetLogger()->Infof("Reconnect received for server endpoint index %d\n", serverEndpointIndex_);
      ConnectEvent event;
      event.ServerEndpointIndex = serverEndpointIndex_;
      event.NewInstanceUrl = reconnect->NewInstanceUrl;
      event.OldInstanceConnection = cell;
      event.RetryUntil = Clock::now() + kMoveDeadline;
      health::Process().Reconnect(health::ReconnectCause::Moved);
      co_await eventsQueue_->Put(std::move(event));
    } else if (std::holds_alternative<msg::Pong>(*m)) {
      lastPong->store(unixNanosNow());
      health::Process().PongReceived(serverEndpointIndex_);
    } else if (std::holds_alternative<msg::ReqProxy>(*m)) {
      handleReqProxy();
    } else if (const auto* newBridge = std::get_if<msg::NewBridge>(&*m)) {
      if (!newBridge->Error.empty()) {
        logger_.Errorf("Server failed to allocate bridge: %s", newBridge->Error);
        continue;
      }
      logger_.Info("Establishing bridge");
      StartBridgeProxy();
      SetBridge(Bridge{newBridge->Port, ClientProxyURL()});
      SetConnStatus(kBridgeEstablished);
      logger_.Infof("Bridge established at port %v", newBridge->Port);
      health::Process().BridgeEstablished(serverEndpointIndex_);
      notifyReadyOnce();
    } else if (const auto* renewed = std::get_if<msg::IssuewNewJWTTokenResp>(&*m)) {
      log::GlobalLogger().Info("Receiving response for Refreshing JWT token");
      if (auto err = updateJWTData(renewed->JWT)) {
        runEnd.cause = health::ReconnectCause::Refused;
        log::GlobalLogger().Errorf("Failed to refresh token: %v", err);
        co_return err;
      }
    } else {
      std::visit(
          [&](const auto& record) {
            ctl->GetLogger()->Warnf("Ignoring unknown control message %v ", &record);
          },
          *m);
    }
  }
}

}  // namespace bridge::client
