#include "proxy/relay.hpp"

#include "conn/data_plane.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <memory>

namespace bridge::proxy {

namespace asio = boost::asio;

namespace {

// Copies from one peer to the other until from ends (true) or an operation fails (false). A
// direction that waits for its peer holds no buffer: it reads without blocking while bytes are
// there and, once none are, gives the buffer back and waits for the socket to become readable.
asio::awaitable<bool> pump(Socket& from, Socket& to) {
  boost::system::error_code ec;
  from.non_blocking(true, ec);
  if (ec) co_return false;
  std::unique_ptr<char[]> buf;
  for (;;) {
    if (!buf) {
      auto [werr] = co_await from.async_wait(Socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (werr) co_return false;
      buf = std::make_unique_for_overwrite<char[]>(data_plane::kProxyRelayBuffer);
    }
    const std::size_t n = from.read_some(asio::buffer(buf.get(), data_plane::kProxyRelayBuffer), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      buf.reset();
      continue;
    }
    if (n > 0) {
      auto [werr, m] =
          co_await asio::async_write(to, asio::buffer(buf.get(), n), asio::as_tuple(asio::use_awaitable));
      if (werr) co_return false;
    }
    if (ec == asio::error::eof) {
      boost::system::error_code ignored;
      to.shutdown(Socket::shutdown_send, ignored);
      co_return true;
    }
    if (ec) co_return false;
  }
}

// One direction; a failure closes both sockets, which ends the other direction's waits too.
asio::awaitable<void> direction(Socket& from, Socket& to) {
  const bool ended = co_await pump(from, to);
  if (!ended) {
    boost::system::error_code ignored;
    from.close(ignored);
    to.close(ignored);
  }
}

}  // namespace

asio::awaitable<void> Relay(Socket& a, Socket& b, std::string_view pendingToB) {
  using namespace asio::experimental::awaitable_operators;
  struct CloseBoth {
    Socket& a;
    Socket& b;
    ~CloseBoth() {
      boost::system::error_code ignored;
      a.close(ignored);
      b.close(ignored);
    }
  } closeBoth{a, b};
  if (!pendingToB.empty()) {
    auto [werr, m] =
        co_await asio::async_write(b, asio::buffer(pendingToB), asio::as_tuple(asio::use_awaitable));
    if (werr) co_return;
  }
  co_await (direction(a, b) && direction(b, a));
}

void SetNoDelay(Socket& s) {
  boost::system::error_code ignored;
  s.set_option(asio::ip::tcp::no_delay(true), ignored);
}

}  // namespace bridge::proxy
