/*
 * Adapts an accepted TCP socket to the conn::Stream interface by running the server side of TLS
 * over it. Handshake() must finish without an error before Read or Write is used. Both report
 * failures as returned errors rather than exceptions, since the asio calls complete with a tuple.
 * The TLS stream owns the socket, while the SSL context comes from the caller.
 */
#pragma once
// The server end of a TLS connection as a Stream, for tests that play a TLS server with our own
// HTTP/2 pieces (the HTTP/2 tests, the loopback bridge server). Deadlines are not kept: a
// test's time bound ends a stalled peer instead.

#include "conn/conn.hpp"
#include "conn/streams.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <string>

namespace bridge::testsupport {

class TlsServerStream final : public conn::Stream {
 public:
  TlsServerStream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& ctx)
      : ex_(socket.get_executor()), tls_(std::move(socket), ctx) {}

  boost::asio::awaitable<util::Error> Handshake() {
    auto [ec] = co_await tls_.async_handshake(boost::asio::ssl::stream_base::server,
                                              boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return ec ? util::Error{ec} : util::Error{};
  }
  SSL* Native() { return tls_.native_handle(); }
  boost::asio::ip::tcp::socket& Socket() { return tls_.next_layer(); }

  // Bytes win over an error: if any arrived they are returned, and the error is left to a later
  // read. Zero bytes without an error code count as eof, so a successful result is at least 1.
  boost::asio::awaitable<util::Result<std::size_t>> Read(boost::asio::mutable_buffer buf) override {
    auto [ec, n] = co_await tls_.async_read_some(buf, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (n > 0) co_return n;
    co_return util::Error{ec ? ec : boost::asio::error::eof};
  }
  boost::asio::awaitable<util::Result<std::size_t>> Write(boost::asio::const_buffer buf) override {
    auto [ec, n] =
        co_await boost::asio::async_write(tls_, buf, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return util::Error{ec};
    co_return n;
  }
  // Closes the TCP socket directly and sends no TLS close_notify, so the peer sees the connection
  // end without a TLS goodbye.
  util::Error Close() override {
    boost::system::error_code ignored;
    tls_.lowest_layer().close(ignored);
    return {};
  }
  std::string LocalAddr() const override { return endpoint(true); }
  std::string RemoteAddr() const override { return endpoint(false); }
  util::Error SetDeadline(conn::Deadline) override { return {}; }
  util::Error SetReadDeadline(conn::Deadline) override { return {}; }
  util::Error SetWriteDeadline(conn::Deadline) override { return {}; }
  boost::asio::any_io_executor GetExecutor() const override { return ex_; }

 private:
  std::string endpoint(bool local) const {
    boost::system::error_code ec;
    const auto& s = tls_.next_layer();
    auto ep = local ? s.local_endpoint(ec) : s.remote_endpoint(ec);
    // An unconnected or closed socket has no endpoint to give, so the address is then an empty
    // string.
    if (ec) return {};
    return conn::FormatEndpoint(ep);
  }

  // Must stay declared before tls_: members are initialised in this order, and the constructor
  // reads the socket's executor before moving the socket away.
  boost::asio::any_io_executor ex_;
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> tls_;
};

}  // namespace bridge::testsupport
