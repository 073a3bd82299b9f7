/*
 * Makes connected socket pairs through a short-lived listener on a system-chosen port, holds a
 * bound port that does not listen, and uses up the process's descriptors by lowering the soft
 * limit and filling the gaps beneath it. The listener closes when its function returns, while the
 * two connected sockets live on in the pair.
 */
#include "support/sockets.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace bridge::testsupport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

asio::awaitable<SocketPair> ConnectedSockets() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket client(ex);
  // Completes before anyone accepts, because the kernel finishes the handshake into the listener's
  // backlog; awaiting the two in turn therefore does not deadlock.
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  tcp::socket server = co_await acceptor.async_accept(asio::use_awaitable);
  co_return SocketPair{std::move(client), std::move(server)};
}

SocketPair ConnectedSockets(asio::io_context& io) {
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  return SocketPair{std::move(client), std::move(server)};
}

RefusingPort::RefusingPort(asio::io_context& io) : socket_(io) {
  socket_.open(tcp::v4());
  socket_.bind({asio::ip::make_address("127.0.0.1"), 0});
  port_ = socket_.local_endpoint().port();
}

#ifndef _WIN32
DescriptorLimit::DescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // Also marks that there is something to restore: while it is 0 the destructor leaves the limit
  // alone.
  savedSoftLimit_ = limit.rlim_cur;
  // The highest descriptor in use bounds the new limit; the free numbers below it are filled.
  int highest = -1;
  for (int fd = 0; fd < 65536 && static_cast<rlim_t>(fd) < limit.rlim_cur; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) highest = fd;
  }
  // The limit is one past the highest number allowed: with 0, 1, 2 and 7 open it becomes 8, and
  // the loop below then takes 3 to 6.
  limit.rlim_cur = static_cast<rlim_t>(highest + 1);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    fillers_.push_back(fd);
  }
  exhausted_ = true;
}

DescriptorLimit::~DescriptorLimit() {
  for (int fd : fillers_) ::close(fd);
  if (savedSoftLimit_ == 0) return;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // Only the soft limit is put back; the hard limit stays as just read.
  limit.rlim_cur = static_cast<rlim_t>(savedSoftLimit_);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}
#else
DescriptorLimit::DescriptorLimit() = default;
DescriptorLimit::~DescriptorLimit() = default;
#endif

}  // namespace bridge::testsupport
