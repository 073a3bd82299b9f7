/*
 * Accepts loopback connections in one coroutine and echoes each in a detached session coroutine of
 * its own, after a TLS handshake when a context was given. The server object, the accept loop and
 * the sessions share one State through shared_ptr, so a session can go on after the server object
 * is gone. State has no lock: the counter and the error text are written on the thread that runs
 * the io_context.
 */
#include "support/loopback.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>

namespace bridge::testsupport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct EchoServer::State {
  State(asio::io_context& io, std::shared_ptr<asio::ssl::context> ctx)
      : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), tls(std::move(ctx)) {}

  tcp::acceptor acceptor;
  std::shared_ptr<asio::ssl::context> tls;
  int accepted = 0;
  std::string lastError;
};

namespace {

template <class S>
asio::awaitable<void> echo(S& stream, const std::shared_ptr<EchoServer::State>&) {
  std::array<char, 16384> buf{};
  for (;;) {
    auto [rerr, n] = co_await stream.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // Bytes that arrive together with an error are still echoed; the next read then reports the
    // error with n == 0 and ends the loop.
    if (n == 0 && rerr) co_return;
    auto [werr, m] =
        co_await asio::async_write(stream, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
    if (werr) co_return;
  }
}

}  // namespace

namespace {
asio::awaitable<void> session(tcp::socket socket, std::shared_ptr<EchoServer::State> state) {
  if (!state->tls) {
    co_await echo(socket, state);
    co_return;
  }
  asio::ssl::stream<tcp::socket> tls(std::move(socket), *state->tls);
  auto [ec] =
      co_await tls.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    // Kept for LastError, replacing any earlier failure; returning destroys the stream and with it
    // the socket.
    state->lastError = ec.message();
    co_return;
  }
  co_await echo(tls, state);
}

asio::awaitable<void> acceptLoop(std::shared_ptr<EchoServer::State> state) {
  for (;;) {
    auto [ec, socket] = co_await state->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // closed with the server
    ++state->accepted;
    // Detached, so a slow handshake or a long echo does not hold up the next accept.
    asio::co_spawn(state->acceptor.get_executor(), session(std::move(socket), state), asio::detached);
  }
}
}  // namespace

EchoServer::EchoServer(asio::io_context& io, std::shared_ptr<asio::ssl::context> tls)
    : state_(std::make_shared<State>(io, std::move(tls))) {
  // The acceptor already listens once State is built, so clients may connect before io runs; they
  // wait in the backlog.
  asio::co_spawn(io, acceptLoop(state_), asio::detached);
}

EchoServer::~EchoServer() {
  boost::system::error_code ignored;
  // Completes the pending accept with an error, which ends acceptLoop and drops its hold on the
  // state.
  state_->acceptor.close(ignored);
}

std::uint16_t EchoServer::Port() const { return state_->acceptor.local_endpoint().port(); }
std::string EchoServer::Address() const { return "127.0.0.1:" + std::to_string(Port()); }
int EchoServer::Accepted() const { return state_->accepted; }
std::string EchoServer::LastError() const { return state_->lastError; }

}  // namespace bridge::testsupport
