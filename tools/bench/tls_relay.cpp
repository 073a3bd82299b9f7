// The plain TLS relay of the anchors: TLS in, TCP out, a byte copier each way.
#include "tls_relay.hpp"

#include "loop.hpp"
#include "support/test_ca.hpp"
#include "support/tls_server_stream.hpp"
#include "util/error.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstddef>
#include <memory>
#include <vector>

namespace bridge::bench {

namespace {

// Big enough that the relay never sets the pace.
constexpr std::size_t kRelayIo = 256 << 10;

// One direction of the relay. Two of these run per connection, each with its own buffer, so a
// stalled direction does not hold up the other.
template <class From, class To>
asio::awaitable<void> copyAll(From& from, To& to, bool shutdownAtEnd) {
  std::vector<std::uint8_t> buf(kRelayIo);
  for (;;) {
    auto n = co_await from.Read(asio::buffer(buf));
    // The end of the stream arrives as a failed read, so a normal finish and a broken connection
    // both leave the loop here.
    if (!n) break;
    auto w = co_await to.Write(asio::buffer(buf.data(), *n));
    if (!w) break;
  }
  // Passing the end on is what lets the far side finish reading; a download through the relay is
  // read until its stream ends.
  if (shutdownAtEnd) to.CloseWrite();
}

// The relay's TCP side, in the shape copyAll reads and writes.
struct PlainSide {
  tcp::socket s;
  asio::awaitable<util::Result<std::size_t>> Read(asio::mutable_buffer b) {
    // Returns as soon as some bytes are there instead of waiting for a full buffer, so small
    // messages such as the one-byte verdict pass at once.
    auto [ec, n] = co_await s.async_read_some(b, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return util::Error{ec};
    co_return n;
  }
  asio::awaitable<util::Result<std::size_t>> Write(asio::const_buffer b) {
    // async_write completes only when the whole buffer is sent or an error occurs, so copyAll need
    // not handle short writes.
    auto [ec, n] = co_await asio::async_write(s, b, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return util::Error{ec};
    co_return n;
  }
  void CloseWrite() {
    boost::system::error_code ignored;
    s.shutdown(tcp::socket::shutdown_send, ignored);
  }
};

// Copies share one TLS stream through the pointer, so both directions can hold a TlsSide of their
// own.
struct TlsSide {
  std::shared_ptr<testsupport::TlsServerStream> s;
  asio::awaitable<util::Result<std::size_t>> Read(asio::mutable_buffer b) { return s->Read(b); }
  asio::awaitable<util::Result<std::size_t>> Write(asio::const_buffer b) { return s->Write(b); }
  void CloseWrite() { s->Close(); }
};

asio::awaitable<void> relayTls(tcp::socket in, std::shared_ptr<asio::ssl::context> ctx,
                               std::uint16_t target) {
  auto ex = co_await asio::this_coro::executor;
  in.set_option(tcp::no_delay(true));
  TlsSide tls{std::make_shared<testsupport::TlsServerStream>(std::move(in), *ctx)};
  // The target is dialled only after the handshake, so a failed one never reaches the application.
  if (auto err = co_await tls.s->Handshake()) co_return;
  auto plain = std::make_shared<PlainSide>(PlainSide{tcp::socket(ex)});
  auto [ec] = co_await plain->s.async_connect({asio::ip::make_address("127.0.0.1"), target},
                                              asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  plain->s.set_option(tcp::no_delay(true));
  // The lambda captures both sides by value, which keeps them alive for as long as this direction
  // runs, even after relayTls has returned. It is mutable because copyAll takes the captured tls
  // by non-const reference.
  asio::co_spawn(
      ex, [tls, plain]() mutable { return copyAll(*plain, tls, true); }, OnBenchTaskEnd("tls relay down"));
  co_await copyAll(tls, *plain, true);
}

}  // namespace

// Binding to port 0 lets the system pick a free port, which Port() reads back.
TlsRelay::TlsRelay(asio::io_context& io, std::uint16_t target)
    : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}) {
  auto ctx = testsupport::ServerContext(testsupport::ServerCert::Good);
  auto accept = [ctx, target](tcp::acceptor& acceptor) -> asio::awaitable<void> {
    for (;;) {
      auto [ec, s] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Each connection runs as its own task, so the loop returns to accepting at once.
      asio::co_spawn(acceptor.get_executor(), relayTls(std::move(s), ctx, target),
                     OnBenchTaskEnd("tls relay"));
    }
  };
  // The accept closure is captured by value because its coroutine reads ctx and target from the
  // closure while it runs. The task also uses acceptor_ in place, so the relay must stay put while
  // the loop runs.
  asio::co_spawn(
      io, [accept, this]() { return accept(acceptor_); }, OnBenchTaskEnd("tls relay listener"));
}

std::uint16_t TlsRelay::Port() const { return acceptor_.local_endpoint().port(); }

}  // namespace bridge::bench
