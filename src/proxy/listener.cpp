/*
 * Runs a loopback TCP listener and counts its clients so that freed memory can be given back after
 * a crowd. Listen binds the acceptor and must succeed before Serve, which hands the acceptor to
 * AcceptLoop. There each accepted socket becomes a detached task whose end is reported to the
 * burst counter. In-process tunnels skip the acceptor but go through the same counter, which is
 * held by shared pointer because client tasks may outlive the listener.
 */
#include "proxy/listener.hpp"

#include "platform/memory.hpp"
#include "task/task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <memory>

namespace bridge::proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Running out of descriptors or memory passes when other connections end: the listener waits
// a little and goes on instead of leaving the proxy dead for the rest of the process.
bool transient(const boost::system::error_code& ec) {
  // An aborted connection concerns one client that left before it was accepted, not the listener,
  // so it is retried as well.
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

void ClientBurst::Started() {
  const std::lock_guard lock(mu_);
  ++active_;
  peak_ = std::max(peak_, active_);
  level_ = std::max(level_, active_);
}

void ClientBurst::Ended() {
  {
    // With a peak of 100, memory is released when 25 clients are left (100 / 4), then at 6, at 1
    // and at 0, because each release lowers level_ to the current count. That spaces the releases
    // out instead of making one per departing client.
    const std::lock_guard lock(mu_);
    --active_;
    if (peak_ < kLargeCrowd || (active_ > 0 && active_ > level_ / 4)) return;
    level_ = active_;
    // Only an empty proxy forgets the crowd; after that, fewer than 64 clients at once trigger no
    // release.
    if (active_ == 0) peak_ = 0;
  }
  // Outside the lock: giving memory back can take a while, and other loops' clients count on.
  platform::ReleaseFreeMemory();
}

util::Result<std::uint16_t> ListenLoopback(tcp::acceptor& acceptor, std::uint16_t port) {
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  boost::system::error_code ec;
  // Opening an acceptor that is already open fails, so closing it first lets Listen be called
  // again.
  if (acceptor.is_open()) acceptor.close(ec);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    // A separate code keeps ec, the error to be returned, from being overwritten by the close.
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return util::Error{ec};
  }
  return acceptor.local_endpoint().port();
}

asio::awaitable<util::Error> AcceptLoop(tcp::acceptor& acceptor,
                                        std::function<asio::awaitable<void>(Socket)> serve,
                                        std::string_view task, std::shared_ptr<ClientBurst> burst) {
  if (!burst) burst = std::make_shared<ClientBurst>();
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec && transient(ec)) {
      // The waiting connection stays in the backlog, so an immediate retry would fail again and
      // spin.
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    if (ec) co_return util::Error{ec};
    SetNoDelay(socket);
    // Counted before the task exists, so the matching Ended cannot come first and wrap the
    // unsigned count.
    burst->Started();
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)),
                   task::OnTaskEnd({"Error in local proxy task %v; stack: %v", std::string(task), nullptr},
                                   [burst](const std::exception_ptr&) { burst->Ended(); }));
  }
}

LoopbackListener::LoopbackListener(asio::any_io_executor ex, ClientHandler serve, std::string_view task)
    : acceptor_(std::move(ex)),
      serve_(std::move(serve)),
      task_(task),
      burst_(std::make_shared<ClientBurst>()) {}

util::Result<std::uint16_t> LoopbackListener::Listen(std::uint16_t port) {
  auto bound = ListenLoopback(acceptor_, port);
  port_ = bound ? *bound : 0;
  return bound;
}

asio::awaitable<util::Error> LoopbackListener::Serve() {
  // Called by the accept loop only, which Serve's caller keeps this object alive for.
  ClientHandler counted = [this](Socket s) {
    ++accepted_;
    return serve_(std::move(s));
  };
  co_return co_await AcceptLoop(acceptor_, counted, task_, burst_);
}

asio::awaitable<void> LoopbackListener::ServeTunnel(TunnelClient client) {
  // The destructor reports the end even when serveTunnel throws.
  struct Counted {
    std::shared_ptr<ClientBurst> burst;
    ~Counted() { burst->Ended(); }
  } counted{burst_};
  burst_->Started();
  co_await serveTunnel(std::move(client));
}

asio::awaitable<util::Error> LoopbackListener::Serve(std::uint16_t port) {
  auto bound = Listen(port);
  if (!bound) co_return bound.error();
  co_return co_await Serve();
}

std::uint16_t LoopbackListener::ListeningPort() const { return port_; }

void LoopbackListener::Close() {
  // Cleared before the acceptor closes, so other loops stop seeing the port first. The close makes
  // a pending accept fail with an error that transient does not list, which ends AcceptLoop.
  port_ = 0;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

}  // namespace bridge::proxy
