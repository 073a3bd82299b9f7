#pragma once
// The polling role's source of HTTP/2 client connections: one per bridge connection,
// registered under the bridge connection id, made over that connection and never dialled.

#include "conn/conn.hpp"
#include "http2/client.hpp"
#include "http2/polling/transport.hpp"
#include "util/async_mutex.hpp"

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace bridge::http2 {

struct ConnectionPair {
  std::shared_ptr<conn::Conn> bridgeConnection;
  std::shared_ptr<Http2Client> http2Connection;
};

// The key of a bridge connection id: the address "https://" + id resolves to.
std::string bridgeConnectionIdToAddress(std::string_view id);

// Lives on one executor; every operation is a coroutine on it, serialised by one lock that
// AddConnection holds across its ping and the set-up of the new client connection. Ending an
// entry always closes its bridge connection. Owned through std::shared_ptr.
class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  ConnectionPool(boost::asio::any_io_executor ex, std::shared_ptr<Http2Transport> transport);

  // Registers c under id with a new client connection over it. "client already connected"
  // when the id's client connection still answers a ping within 500 ms; a dead one is
  // replaced. c is never closed here.
  boost::asio::awaitable<util::Error> AddConnection(std::shared_ptr<conn::Conn> c, std::string id);
  boost::asio::awaitable<bool> HasConnection(std::string id);
  // For the transport: the client connection registered for addr ("id:443").
  boost::asio::awaitable<util::Result<std::shared_ptr<Http2Client>>> GetClientConn(
      const Http2ClientRequest& req, std::string addr);
  // For the transport: cc ended; its entry goes and its bridge connection is closed.
  boost::asio::awaitable<void> MarkDead(std::shared_ptr<Http2Client> cc);
  // For the owner: the bridge connection of id went away.
  boost::asio::awaitable<void> DeleteConnection(std::string id);

 private:
  boost::asio::awaitable<util::Error> ping(const std::shared_ptr<conn::Conn>& c,
                                           const std::shared_ptr<Http2Client>& cc);

  std::shared_ptr<Http2Transport> transport_;
  std::map<std::string, ConnectionPair> connectionsStorage_;
  util::AsyncMutex mutex_;
};

// A pool and the transport it serves, wired to each other.
std::shared_ptr<ConnectionPool> NewConnectionPool(boost::asio::any_io_executor ex,
                                                  std::shared_ptr<Http2Transport> transport);

}  // namespace bridge::http2
