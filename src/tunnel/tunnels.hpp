#pragma once
// The tunnels of one bridge client: the proxy connections the server asks for, the tunnel
// handler that serves every tunnel request (on a proxy connection or on the upgraded control
// connection), and the local proxy that tunnels reach the private network through. A tunnel
// starts in router.cpp (on the control connection) or proxy_connection.cpp (on a proxy
// connection); both go on in handler.cpp.
//
// The control side holds one Tunnels and hands each entry a ControlView for what it must
// read of the control connection's state.
//
// Access rules (the tasks may run on any thread):
//   fixed at creation      the settings, connSlots: read without locks.
//   local proxies          clientProxyURL, socksServer and httpServer: set by the control
//                          loop's task under a short lock, as tunnels on other loops look
//                          for them.
//   connSlots              its own synchronisation (takeConnSlot).

#include "conn/conn.hpp"
#include "conn/pipes.hpp"
#include "conn/tls_config.hpp"
#include "health/stats.hpp"
#include "http2/message_conn.hpp"
#include "http2/server.hpp"
#include "keepalive/keepalive.hpp"
#include "log/logger.hpp"
#include "task/task.hpp"
#include "tunnel/control_view.hpp"
#include "util/async_semaphore.hpp"
#include "util/error.hpp"
#include "util/gofmt.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace bridge::proxy {
class LoopbackListener;
class HttpProxy;
class Socks5Server;
}  // namespace bridge::proxy

namespace bridge::tunnel {

// The bounds of a tunnel's wait for its local proxy and of its application's silence after
// the cloud side ended the request body. Tests shorten them (SetTunnelTimings).
struct TunnelTimings {
  util::Duration LocalProxyWait = std::chrono::seconds(5);
  util::Duration IdleAfterBody = conn::kJoinIdleAfterBody;
};

// The TLS client's defaults plus the system's trusted roots, for every connection to the
// bridge server (control and proxy connections alike).
conn::TlsConfig NewServerTlsConfig();

// Fixed when the tunnels are made.
struct Settings {
  log::BridgeLogger Logger;               // the bridge client's own
  boost::asio::any_io_executor Executor;  // where proxy connections and local proxies run by default
  std::string ServerAddr;                 // the bridge server, host:port
  conn::TlsConfig Tls;
  std::string OutboundSocksProxyUrl;  // "socks5://host:port", or empty when dialled directly
  http2::Http2ServerSettings Http2;
  std::int64_t MaxConnections = 0;   // of proxy connections at once; no limit when <= 0
  std::string ApplicationHttpProxy;  // the local proxy's address until one of ours starts
};

// Owned through std::shared_ptr: tasks it starts hold it and may outlive the run that started
// them.
class Tunnels : public std::enable_shared_from_this<Tunnels> {
  struct Key {};

 public:
  static std::shared_ptr<Tunnels> Create(Settings settings);
  Tunnels(Key, Settings settings);
  Tunnels(const Tunnels&) = delete;
  Tunnels& operator=(const Tunnels&) = delete;
  ~Tunnels();

  // ---- proxy connections (proxy_connection.cpp) ----

  // Starts makeNewBridgeConnection as a task of its own and returns at once.
  void handleReqProxy(std::shared_ptr<const ControlView> control);
  boost::asio::awaitable<void> makeNewBridgeConnection(std::shared_ptr<const ControlView> control);
  // A slot when a connection limit is set (waits while all are taken); an empty guard when
  // there is no limit. Fails only when the waiting coroutine is cancelled.
  boost::asio::awaitable<util::Result<util::AsyncSemaphore::Slot>> takeConnSlot();
  // Null when proxy connections are not limited.
  const std::shared_ptr<util::AsyncSemaphore>& ConnectionSlots() const { return connSlots_; }

  // ---- the router (router.cpp): where a tunnel on the control connection starts ----

  // The handler for every request on the upgraded control connection whose message
  // connection is messageConn: tunnels to serveHTTP, polls to the message connection. It
  // holds the tunnels and the control side's view, so tunnels still running after the
  // control loop's run ended find them.
  http2::Http2Handler Router(std::shared_ptr<const ControlView> control,
                             std::shared_ptr<http2::Http2Conn> messageConn);

  // ---- the tunnel handler (handler.cpp) ----

  // The tunnel handler for every tunnel request.
  boost::asio::awaitable<void> serveHTTP(std::shared_ptr<const ControlView> control,
                                         std::shared_ptr<http2::Http2ResponseWriter> w,
                                         std::shared_ptr<http2::Http2Request> r);
  // The local proxy's address for a tunnel; empty when no bridge was set up within the wait.
  boost::asio::awaitable<std::string> localProxyAddress(const ControlView& control);
  // The local proxy these tunnels started, when localAddr is where it listens: its tunnels
  // are served in this process, without a connection to it.
  std::shared_ptr<proxy::LoopbackListener> ownLocalProxy(const std::string& localAddr) const;
  // The kind of local proxy a tunnel goes through now, for the metrics page.
  health::ProxyKind localProxyKind() const;
  // Dials localAddr and joins the tunnel with that local leg.
  boost::asio::awaitable<void> joinLocalLeg(std::shared_ptr<http2::Http2ResponseWriter> w,
                                            std::shared_ptr<conn::RequestBody> body, std::string localAddr);

  // ---- local application proxies (local_proxies.cpp) ----

  // Records the application HTTP proxy or starts a local one of `proxyType` ("SOCKS" or
  // "HTTP"); ends the program on failure. With an application proxy, `proxyType` becomes the
  // kind that actually serves the local legs.
  void StartBridgeProxy(std::string& proxyType);
  util::Error setupHttpProxy();
  util::Error setupSocksProxy(const std::string& proxyType);
  // Listens on 127.0.0.1:port at once and serves from a task of its own.
  void serveLocalProxy(std::shared_ptr<proxy::LoopbackListener> server, std::uint16_t port, std::string task);
  std::string ClientProxyURL() const;
  void SetClientProxyURL(std::string url);  // control loop's task
  // On the tunnels' own executor only (tunnels on other loops use ownLocalProxy).
  const std::shared_ptr<proxy::HttpProxy>& HttpServer() const { return httpServer_; }
  const std::shared_ptr<proxy::Socks5Server>& SocksServer() const { return socksServer_; }

  // ---- settings ----

  // How every connection we dial (proxy, local leg) gets its keep-alive. Tests only, before
  // the first tunnel: a socket that refuses cannot be made on demand.
  using KeepAliveSetter = std::function<util::Error(boost::asio::ip::tcp::socket&)>;
  void SetKeepAliveSetter(KeepAliveSetter setter) { keepAlive_ = std::move(setter); }
  // Tests only, before the first tunnel.
  void SetTunnelTimings(TunnelTimings timings) { tunnelTimings_ = timings; }
  // Where each new proxy connection runs, asked once per connection (from the tunnels' own
  // executor); unset, they all run on the tunnels' executor. Set before the first one.
  using LoopPicker = std::function<boost::asio::any_io_executor()>;
  void SetConnectionLoops(LoopPicker next) { connectionLoop_ = std::move(next); }
  const http2::Http2ServerSettings& Http2Settings() const { return settings_.Http2; }
  const log::BridgeLogger& GetLogger() const { return settings_.Logger; }
  // Where a task of these tunnels reports a thrown failure: the bridge client's own logger.
  task::TaskLog TaskLogFor(std::string format, std::string task) const {
    return {std::move(format), std::move(task), std::make_shared<const log::BridgeLogger>(settings_.Logger)};
  }

 private:
  const Settings settings_;
  const log::BridgeLogger& logger_ = settings_.Logger;
  std::shared_ptr<util::AsyncSemaphore> connSlots_;
  std::shared_ptr<proxy::Socks5Server> socksServer_;
  std::shared_ptr<proxy::HttpProxy> httpServer_;
  std::string clientProxyURL_;
  KeepAliveSetter keepAlive_ = keepalive::KeepAlive;
  TunnelTimings tunnelTimings_;
  LoopPicker connectionLoop_;
  // Guards clientProxyURL_ and the setting of httpServer_ and socksServer_; never held across
  // a co_await.
  mutable std::mutex stateMutex_;
};

}  // namespace bridge::tunnel
