/*
 * Builds the state of one bridge client and guards it afterwards. newClientModel constructs the
 * object first, then fills in the proxy URL, TLS and HTTP/2 settings, and only then creates the
 * tunnels from them. Identity, bridge and connection status sit behind one mutex and are returned
 * as copies, while the retry timing is kept in atomics. A retry loop reads the current wait,
 * sleeps it and then calls IncreaseConnectionWait; ResetConnectionWaitInterval starts the sequence
 * again.
 */
#include "control/model.hpp"

#include "version/version.hpp"

#include <algorithm>

namespace bridge::client {

namespace asio = boost::asio;

// `config` must not be null: it is dereferenced straight away. Members are initialised in the
// order the class declares them, so the fields copied through `config->` must stay declared before
// config_, which empties the parameter. maximumFailedPongCount_ is declared later and therefore
// reads through config_.
Model::Model(Key, asio::any_io_executor ex, std::shared_ptr<Configuration> config,
             std::shared_ptr<EventsQueue> events, std::shared_ptr<EventsRegistry> registry)
    : logger_(log::Logger("client", log::EmptyFields)),
      metrics_(NewClientMetrics()),
      serverAddr_(config->ServerAddress),
      serverEndpointIndex_(config->ServerEndpointIndex),
      tamsorinAccessInfo_(config->TamsorinAccessInfo),
      bridgeName_(config->BridgeName),
      organizationId_(config->OrganizationId),
      userId_(config->UserId),
      config_(std::move(config)),
      currentConnectionWaitInterval_(kInitialConnectionWait.count()),
      currentConnectionTotalRetryTime_(0),
      maximumFailedPongCount_(config_->MaximumFailedPongCount),
      eventsQueue_(std::move(events)),
      registry_(std::move(registry)),
      executor_(std::move(ex)) {}

Model::~Model() = default;

std::shared_ptr<Model> newClientModel(asio::any_io_executor ex, std::shared_ptr<Configuration> config,
                                      std::shared_ptr<EventsQueue> events,
                                      std::shared_ptr<EventsRegistry> registry) {
  auto m =
      std::make_shared<Model>(Model::Key{}, ex, std::move(config), std::move(events), std::move(registry));
  // The parameter was moved from above, so the settings are read through the model from here on.
  const Configuration& c = *m->config_;
  if (!c.OutboundSocksProxy.empty()) m->outboundSocksProxyUrl_ = "socks5://" + c.OutboundSocksProxy;
  m->logger_.Infof("Setting max connections to %d", c.MaxBridgeConnections);
  m->tlsConfig_ = tunnel::NewServerTlsConfig();
  m->logger_.Infof("Setting number of maximum HTTP2 streams for proxy server to %d\n",
                   c.MaximumNumberOfHTTP2ParallelStreams);
  // Stored as an unsigned 32-bit count like the setting itself; 0 is the server's default.
  m->http2Server_.MaxConcurrentStreams = static_cast<std::uint32_t>(c.MaximumNumberOfHTTP2ParallelStreams);
  // The assignments below read the model's fields once, so the proxy URL, TLS and HTTP/2 settings
  // must be complete by now.
  tunnel::Settings tunnels;
  tunnels.Logger = m->logger_;
  tunnels.Executor = ex;
  tunnels.ServerAddr = m->serverAddr_;
  tunnels.Tls = m->tlsConfig_;
  tunnels.OutboundSocksProxyUrl = m->outboundSocksProxyUrl_;
  tunnels.Http2 = m->http2Server_;
  tunnels.MaxConnections = c.MaxBridgeConnections;
  tunnels.ApplicationHttpProxy = c.ApplicationHttpProxy;
  m->tunnels_ = tunnel::Tunnels::Create(std::move(tunnels));
  return m;
}

// Each counter is atomic by itself, but the pair is no joint snapshot for a concurrent reader.
void Model::ResetConnectionWaitInterval() {
  currentConnectionWaitInterval_.store(kInitialConnectionWait.count());
  currentConnectionTotalRetryTime_.store(0);
}

util::Duration Model::CurrentConnectionWaitInterval() const {
  return util::Duration(currentConnectionWaitInterval_.load());
}

util::Duration Model::CurrentConnectionTotalRetryTime() const {
  return util::Duration(currentConnectionTotalRetryTime_.load());
}

// From 5 s with a total of 0, the first call gives wait 10 s and total 5 s, the second 20 s and 15
// s. At 160 s the doubled 320 s is cut to 300 s. The load and the store are separate steps, which
// relies on there being a single caller.
void Model::IncreaseConnectionWait() {
  const std::int64_t wait = currentConnectionWaitInterval_.load();
  currentConnectionTotalRetryTime_.fetch_add(wait);
  // Compared as doubles of nanoseconds, truncated back; exact for the values that occur.
  const double doubled = 2.0 * static_cast<double>(wait);
  const double clamped = std::min(static_cast<double>(kMaximumConnectionWait.count()),
                                  std::max(static_cast<double>(kInitialConnectionWait.count()), doubled));
  currentConnectionWaitInterval_.store(static_cast<std::int64_t>(clamped));
}

// Returns a copy, because a reference would be read after the lock is gone.
std::string Model::GetServerVersion() const {
  std::lock_guard lock(stateMutex_);
  return serverVersion_;
}

std::string Model::GetClientVersion() const {
  return std::string(version::Major) + "." + std::string(version::Minor);
}

std::string Model::Id() const {
  std::lock_guard lock(stateMutex_);
  return id_;
}

// The string comes by value, so copying happens before the lock and only a move under it.
void Model::SetId(std::string id) {
  std::lock_guard lock(stateMutex_);
  id_ = std::move(id);
}

void Model::SetServerVersion(std::string version) {
  std::lock_guard lock(stateMutex_);
  serverVersion_ = std::move(version);
}

Bridge Model::GetBridge() const {
  std::lock_guard lock(stateMutex_);
  return bridge_;
}

void Model::SetBridge(Bridge bridge) {
  std::lock_guard lock(stateMutex_);
  bridge_ = std::move(bridge);
}

ConnStatus Model::GetConnStatus() const {
  std::lock_guard lock(stateMutex_);
  return connStatus_;
}

void Model::SetConnStatus(ConnStatus status) {
  std::lock_guard lock(stateMutex_);
  connStatus_ = status;
}

std::int64_t Model::LastCheckForFailedPong() const { return lastCheckForFailedPong_.load(); }

void Model::SetLastCheckForFailedPong(std::int64_t unixNanos) { lastCheckForFailedPong_.store(unixNanos); }

}  // namespace bridge::client
