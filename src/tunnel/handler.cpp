#include "tunnel/tunnels.hpp"

#include "conn/dial.hpp"
#include "conn/pipes.hpp"
#include "health/stats.hpp"
#include "http2/stream.hpp"
#include "proxy/http_proxy.hpp"
#include "proxy/listener.hpp"
#include "proxy/socks5_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>

namespace bridge::tunnel {

namespace asio = boost::asio;

namespace {

// How often a tunnel that came before the bridge looks whether it is there now.
constexpr std::chrono::milliseconds kLocalProxyPoll{20};

// The local proxy's address has an empty host (":port"). A lookup of an empty host fails, and
// one of "localhost" may give ::1 first while our proxies listen on 127.0.0.1 only, so the
// empty host means the IPv4 loopback address.
std::string localDialAddress(const std::string& localAddr) {
  if (!localAddr.empty() && localAddr.front() == ':') return "127.0.0.1" + localAddr;
  return localAddr;
}

}  // namespace

asio::awaitable<std::string> Tunnels::localProxyAddress(const ControlView& control) {
  // A tunnel may come in the moment before the bridge (and with it the local proxy) is set
  // up, as when a browser is started just before the client: it waits for it, briefly.
  const auto until = std::chrono::steady_clock::now() + tunnelTimings_.LocalProxyWait;
  std::string addr = control.BridgeLocalAddr();
  asio::steady_timer poll(co_await asio::this_coro::executor);
  while (addr.empty() && std::chrono::steady_clock::now() < until) {
    poll.expires_after(std::min<std::chrono::steady_clock::duration>(
        kLocalProxyPoll, until - std::chrono::steady_clock::now()));
    auto [ec] = co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    addr = control.BridgeLocalAddr();
  }
  co_return addr;
}

asio::awaitable<void> Tunnels::serveHTTP(std::shared_ptr<const ControlView> control,
                                         std::shared_ptr<http2::Http2ResponseWriter> w,
                                         std::shared_ptr<http2::Http2Request> r) {
  // Header names arrive in lower case; the value must be exactly "true".
  if (r->Header("X-HEARTBEAT") == "true") {
    w->SetHeader("x-heartbeat", "true");
    w->Finish();
    co_return;
  }

  const std::string localAddr = co_await localProxyAddress(*control);
  if (localAddr.empty()) {
    // Nothing was sent to anyone: the cloud side may safely send the request again.
    logger_.Errorf("No local proxy to open a private leg to after %v; refusing the tunnel",
                   tunnelTimings_.LocalProxyWait);
    w->Reset(http2::kHttp2RefusedStream);
    health::Process().TunnelRefused();
    co_return;
  }
  // Counted open while it runs, whichever way it ends.
  struct Open {
    health::ProxyKind kind;
    explicit Open(health::ProxyKind k) : kind(k) { health::Process().TunnelOpened(kind); }
    ~Open() { health::Process().TunnelClosed(kind); }
  } open{localProxyKind()};
  if (auto own = ownLocalProxy(localAddr)) {
    proxy::TunnelClient client{w, r->Body, tunnelTimings_.IdleAfterBody};
    co_await own->ServeTunnel(std::move(client));
    co_return;
  }
  co_await joinLocalLeg(w, r->Body, localAddr);
}

health::ProxyKind Tunnels::localProxyKind() const {
  std::lock_guard lock(stateMutex_);
  // Tunnels reach the private network through our SOCKS5 server when it runs; through our
  // HTTP proxy or an application's otherwise.
  return socksServer_ ? health::ProxyKind::Socks5 : health::ProxyKind::Http;
}

std::shared_ptr<proxy::LoopbackListener> Tunnels::ownLocalProxy(const std::string& localAddr) const {
  std::shared_ptr<proxy::LoopbackListener> own;
  {
    std::lock_guard lock(stateMutex_);
    own = httpServer_;
    if (!own) own = socksServer_;
  }
  // Only while it listens: a proxy that could not listen must fail the tunnel as a dial to
  // it would.
  if (!own || own->ListeningPort() == 0 || localAddr != ":" + std::to_string(own->ListeningPort())) return {};
  return own;
}

asio::awaitable<void> Tunnels::joinLocalLeg(std::shared_ptr<http2::Http2ResponseWriter> w,
                                            std::shared_ptr<conn::RequestBody> body, std::string localAddr) {
  auto dialled = co_await conn::Dial(localDialAddress(localAddr), "local", std::nullopt, "");
  if (!dialled) {
    logger_.Errorf("Failed to open private leg %s: %v", localAddr, dialled.error());
    health::Process().LocalProxyError();
    w->Reset(http2::kHttp2InternalError);
    co_return;
  }
  std::shared_ptr<conn::LoggedConn> local = *dialled;

  asio::ip::tcp::socket* tcp = local->GetRawTCPConnection();
  if (auto err = keepAlive_(*tcp)) {
    local->GetLogger()->Errorf("Can not modify keep alive %s: %v", localAddr, err);
    health::Process().LocalProxyError();
    local->Close();
    co_return;
  }
  // Interactive traffic (TLS handshakes, small requests) must not wait for Nagle's timer; a
  // socket that refuses only loses latency.
  boost::system::error_code ignored;
  tcp->set_option(asio::ip::tcp::no_delay(true), ignored);

  co_await conn::JoinInClient(w, body, local, tunnelTimings_.IdleAfterBody);
  local->Close();
}

}  // namespace bridge::tunnel
