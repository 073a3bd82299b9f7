#include "support/sockets.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bridge::testsupport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

asio::awaitable<SocketPair> ConnectedSockets() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket client(ex);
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

}  // namespace bridge::testsupport
