#include "tunnel/tunnels.hpp"

#include "conn/dial.hpp"
#include "health/stats.hpp"
#include "http2/server.hpp"
#include "msg/frame.hpp"
#include "msg/messages.hpp"
#include "task/task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <exception>

namespace bridge::tunnel {

namespace asio = boost::asio;

namespace {

// Closes the proxy connection on every way out of its task; a second Close is harmless.
struct CloseProxyConnOnExit {
  std::shared_ptr<conn::Conn> c;
  ~CloseProxyConnOnExit() {
    if (c) c->Close();
  }
};

}  // namespace

void Tunnels::handleReqProxy(std::shared_ptr<const ControlView> control) {
  // The task may outlive the run that asked for it, so it holds the tunnels and the control
  // side's view.
  auto self = shared_from_this();
  auto task = [self, control = std::move(control)]() -> asio::awaitable<void> {
    co_await self->makeNewBridgeConnection(control);
  };
  // The connection, its session and its tunnels all stay on the loop it starts on.
  asio::co_spawn(
      connectionLoop_ ? connectionLoop_() : settings_.Executor, std::move(task),
      task::OnTaskEnd(TaskLogFor("Error in proxy connection task %v; stack: %v", "makeNewBridgeConnection")));
}

asio::awaitable<void> Tunnels::makeNewBridgeConnection(std::shared_ptr<const ControlView> control) {
  // Held until the task ends, whichever way it ends.
  auto slot = co_await takeConnSlot();
  if (!slot) co_return;

  auto dialled = co_await conn::DialBridge(settings_.ServerAddr, "remote", settings_.Tls,
                                           settings_.OutboundSocksProxyUrl);
  if (!dialled) {
    logger_.Errorf("Failed to establish proxy connection: %v", dialled.error());
    co_return;
  }
  std::shared_ptr<conn::LoggedConn> c = *dialled;
  CloseProxyConnOnExit closeConn{c};

  asio::ip::tcp::socket* tcp = c->GetRawTCPConnection();
  if (auto err = keepAlive_(*tcp)) {
    logger_.Errorf("Failed to send keep alive connection: %s %v", c->Id(), err);
    co_return;
  }
  // Small frames (window updates, short replies) must not wait for Nagle's timer; a socket
  // that refuses only loses latency.
  boost::system::error_code ignored;
  tcp->set_option(asio::ip::tcp::no_delay(true), ignored);

  msg::RegProxy reg;
  reg.ClientId = control->ClientId();
  reg.JWT = control->Token();
  if (auto err = co_await msg::WriteMsg(*c, reg)) {
    c->GetLogger()->Errorf("Failed to write RegProxy: %v", err);
    co_return;
  }

  msg::StartProxy start;
  if (auto err = co_await msg::ReadMsgInto(*c, start)) {
    // The server closing before StartProxy is it declining the connection: silent. A close
    // without TLS close_notify counts too: servers commonly just drop the TCP connection.
    if (!util::IsEof(err)) c->GetLogger()->Errorf("Server failed to write StartProxy: %v", err);
    co_return;
  }

  auto self = shared_from_this();
  http2::Http2Handler handler = [self, control](
                                    std::shared_ptr<http2::Http2ResponseWriter> w,
                                    std::shared_ptr<http2::Http2Request> r) -> asio::awaitable<void> {
    co_await self->serveHTTP(control, std::move(w), std::move(r));
  };
  // ReadMsgInto reads no byte past StartProxy, so the HTTP/2 server starts at the preface.
  http2::Http2Server server(c->GetRawConnection(), settings_.Http2, std::move(handler));
  server.CountBytes(health::Process().ConnectionBytes());
  health::Process().ProxyConnectionOpened();
  struct Opened {
    ~Opened() { health::Process().ProxyConnectionClosed(); }
  } opened;
  co_await server.Run();
}

}  // namespace bridge::tunnel
