/*
 * Maps an address such as "abc:443" to a bridge connection and the HTTP/2 client that runs over
 * it. The transport builds that client during registration, looks it up again for each request,
 * and reports back when the client's run ends. Each operation on the map takes the lock first and
 * leaves the map alone if it can't get it.
 */
#include "http2/polling/pool.hpp"

#include "log/logger.hpp"

#include <chrono>

namespace bridge::http2 {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {
// The lock is held during this wait, so lookups can be delayed as long as the ping.
constexpr auto kPingLimit = 500ms;
}

// For an id without a colon this must agree with RequestAddress, which the transport uses to look
// up: both turn "abc" into "abc:443".
std::string bridgeConnectionIdToAddress(std::string_view id) { return std::string(id) + ":443"; }

ConnectionPool::ConnectionPool(asio::any_io_executor ex, std::shared_ptr<Http2Transport> transport)
    : transport_(std::move(transport)), mutex_(std::move(ex)) {}

std::shared_ptr<ConnectionPool> NewConnectionPool(asio::any_io_executor ex,
                                                  std::shared_ptr<Http2Transport> transport) {
  auto pool = std::make_shared<ConnectionPool>(std::move(ex), transport);
  // The transport keeps only a weak pointer, so the pool owning it makes no cycle.
  transport->SetConnPool(pool);
  return pool;
}

asio::awaitable<util::Error> ConnectionPool::AddConnection(std::shared_ptr<conn::Conn> c, std::string id) {
  auto self = shared_from_this();
  auto lock = co_await mutex_.Lock();
  if (!lock) co_return lock.error();
  const std::string key = bridgeConnectionIdToAddress(id);
  if (auto it = connectionsStorage_.find(key); it != connectionsStorage_.end()) {
    // A copy, so both old objects outlive the erase below.
    const ConnectionPair old = it->second;
    auto err = co_await ping(old.bridgeConnection, old.http2Connection);
    if (!err) co_return util::Error{"client already connected"};
    c->GetLogger()->Error("Can not ping: " + id + " " + err.Text());
    old.bridgeConnection->Close();
    connectionsStorage_.erase(key);
  }
  auto cc = transport_->NewClientConn(c);
  if (!cc) {
    log::GlobalLogger().Error("Can not make new connection: " + id + " " + cc.error().Text());
    // A dead entry is already erased by now, so the id stays unregistered after this failure.
    co_return cc.error();
  }
  connectionsStorage_[key] = ConnectionPair{std::move(c), std::move(*cc)};
  co_return util::Error{};
}

asio::awaitable<bool> ConnectionPool::HasConnection(std::string id) {
  auto self = shared_from_this();
  auto lock = co_await mutex_.Lock();
  // A failed lock reads as "not registered"; the caller can't tell the two apart.
  if (!lock) co_return false;
  co_return connectionsStorage_.contains(bridgeConnectionIdToAddress(id));
}

asio::awaitable<util::Result<std::shared_ptr<Http2Client>>> ConnectionPool::GetClientConn(
    const Http2ClientRequest&, std::string addr) {
  auto self = shared_from_this();
  // Lookups change nothing and never suspend once they hold the lock, so sharing it is
  // the same as taking it in turn; they only wait for a registration in progress.
  auto lock = co_await mutex_.Lock();
  if (!lock) co_return lock.error();
  auto it = connectionsStorage_.find(addr);
  if (it == connectionsStorage_.end()) co_return util::Error{"can not find client connection"};
  // A client that is merely busy keeps its entry; only this request is refused.
  if (it->second.http2Connection->CanTakeNewRequest()) co_return it->second.http2Connection;
  log::GlobalLogger().Errorf("Can not take connection from pool %s", addr);
  co_return util::Error{"can not take client connection from pool"};
}

asio::awaitable<void> ConnectionPool::MarkDead(std::shared_ptr<Http2Client> cc) {
  auto self = shared_from_this();
  auto lock = co_await mutex_.Lock();
  if (!lock) co_return;
  for (auto it = connectionsStorage_.begin(); it != connectionsStorage_.end(); ++it) {
    // Compares the client itself, not the id, so a late report about a replaced client can't
    // remove its successor.
    if (it->second.http2Connection == cc) {
      it->second.bridgeConnection->Close();
      connectionsStorage_.erase(it);
      co_return;
    }
  }
}

asio::awaitable<void> ConnectionPool::DeleteConnection(std::string id) {
  auto self = shared_from_this();
  auto lock = co_await mutex_.Lock();
  if (!lock) co_return;
  // Logged before the lookup, so an unknown id leaves a record too.
  log::GlobalLogger().Errorf("Delete connection with id %s", id);
  if (auto it = connectionsStorage_.find(bridgeConnectionIdToAddress(id)); it != connectionsStorage_.end()) {
    it->second.bridgeConnection->Close();
    connectionsStorage_.erase(it);
  }
}

asio::awaitable<util::Error> ConnectionPool::ping(const std::shared_ptr<conn::Conn>&,
                                                  const std::shared_ptr<Http2Client>& cc) {
  co_return co_await cc->Ping(kPingLimit);
}

}  // namespace bridge::http2
