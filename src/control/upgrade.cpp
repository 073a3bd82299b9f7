/*
 * Turns a connected control connection into one on which this process serves HTTP/2. The
 * keep-alive is set first, then the raw stream is handed to a spawned task that answers requests
 * through the router, while the caller gets the matching Http2Conn back at once. Task and caller
 * share that one object.
 */
#include "control/model.hpp"

#include "http2/message_conn.hpp"
#include "task/task.hpp"

#include <boost/asio/co_spawn.hpp>

namespace bridge::client {

namespace asio = boost::asio;

namespace {

// Takes its arguments by value because the spawned task goes on after the function that started it
// has returned.
asio::awaitable<void> serveControlConnection(std::shared_ptr<conn::Stream> raw,
                                             std::shared_ptr<http2::Http2Conn> http2Conn,
                                             http2::Http2Handler router,
                                             http2::Http2ServerSettings settings) {
  // The frame reader stops at the end of UpgradeToHTTP2Tunnel, so whatever the server sent
  // behind it (its preface, even in the same TLS record) is still unread in the TLS layer.
  co_await http2::ServeMessageConnection(std::move(raw), std::move(http2Conn), settings, std::move(router));
}

}  // namespace

asio::awaitable<util::Result<std::shared_ptr<conn::Conn>>> Model::upgradeTCPConnectionToHTTP2(
    std::shared_ptr<conn::Conn> c) {
  logger_.Debug("Upgrading connection");
  auto* tcp = c->GetRawTCPConnection();
  // A missing TCP connection is handled like a failed keep-alive: logged and returned before
  // anything is spawned.
  util::Error err = tcp != nullptr ? keepAlive_(*tcp) : util::Error{"no TCP connection"};
  if (err) {
    logger_.Errorf("Failed to send keep alive connection: %s %v", c->Id(), err);
    co_return err;
  }
  auto raw = c->GetRawConnection();
  if (!raw) co_return util::Error{"no raw connection to serve HTTP/2 on"};

  auto http2Conn = std::make_shared<http2::Http2Conn>(c->GetExecutor());
  http2Conn->InitClientConnection();
  auto router = tunnels_->Router(shared_from_this(), http2Conn);
  // Spawned rather than awaited, since serving lasts as long as the connection. http2Conn is
  // copied into the task, which is why it can be moved into the result below.
  asio::co_spawn(c->GetExecutor(),
                 serveControlConnection(std::move(raw), http2Conn, std::move(router), http2Server_),
                 task::OnTaskEnd(TaskLogFor("Error serving HTTP2 on the control connection %v; stack: %v",
                                            "upgradeTCPConnectionToHTTP2")));
  co_return std::shared_ptr<conn::Conn>(std::move(http2Conn));
}

}  // namespace bridge::client
