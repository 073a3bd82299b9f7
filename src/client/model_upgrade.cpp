#include "client/model.hpp"
#include "client/router.hpp"

#include "conn/task.hpp"
#include "http2/message_conn.hpp"

#include <boost/asio/co_spawn.hpp>

namespace bridge::client {

namespace asio = boost::asio;

asio::awaitable<void> HTTPRouter::serveHTTP(std::shared_ptr<http2::Http2ResponseWriter> w,
                                            std::shared_ptr<http2::Http2Request> r) const {
  if (r->Header(http2::kTunnelRequestHeader) == "true") {
    co_await model_->serveHTTP(std::move(w), std::move(r));
    co_return;
  }
  co_await http2Conn_->ServeClient(std::move(w), std::move(r));
}

namespace {

// Closes the message connection on every way out of the HTTP/2 service, a thrown or
// cancelled one included: the control loop's read on it must then fail, since no poll can
// come any more.
struct CloseOnExit {
  std::shared_ptr<http2::Http2Conn> c;
  ~CloseOnExit() { c->Close(); }
};

asio::awaitable<void> serveControlConnection(std::shared_ptr<conn::Stream> raw,
                                             std::shared_ptr<http2::Http2Conn> http2Conn,
                                             std::shared_ptr<HTTPRouter> router,
                                             http2::Http2ServerSettings settings) {
  CloseOnExit closeMessages{http2Conn};
  http2::Http2Handler handler = [router](std::shared_ptr<http2::Http2ResponseWriter> w,
                                         std::shared_ptr<http2::Http2Request> r) {
    return router->serveHTTP(std::move(w), std::move(r));
  };
  http2::Http2Server server(std::move(raw), settings, std::move(handler));
  // The frame reader stops at the end of UpgradeToHTTP2Tunnel, so whatever the server sent
  // behind it (its preface, even in the same TLS record) is still unread in the TLS layer.
  co_await server.Run();
}

}  // namespace

asio::awaitable<util::Result<std::shared_ptr<conn::Conn>>> Model::upgradeTCPConnectionToHTTP2(
    std::shared_ptr<conn::Conn> c) {
  logger_.Debug("Upgrading connection");
  auto* tcp = c->GetRawTCPConnection();
  util::Error err = tcp != nullptr ? keepAlive_(*tcp) : util::Error{"no TCP connection"};
  if (err) {
    logger_.Errorf("Failed to send keep alive connection: %s %v", c->Id(), err);
    co_return err;
  }
  auto raw = c->GetRawConnection();
  if (!raw) co_return util::Error{"no raw connection to serve HTTP/2 on"};

  auto http2Conn = std::make_shared<http2::Http2Conn>(c->GetExecutor());
  http2Conn->InitClientConnection();
  auto router = std::make_shared<HTTPRouter>(shared_from_this(), http2Conn);
  asio::co_spawn(c->GetExecutor(), serveControlConnection(std::move(raw), http2Conn, router, http2Server_),
                 conn::OnTaskEnd(TaskLogFor("Error serving HTTP2 on the control connection %v; stack: %v",
                                            "upgradeTCPConnectionToHTTP2")));
  co_return std::shared_ptr<conn::Conn>(std::move(http2Conn));
}

}  // namespace bridge::client
