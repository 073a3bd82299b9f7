#pragma once
// Helpers for the local proxies' tests: raw loopback peers, the two handshakes, serving
// proxies, and an io_context on a thread of its own for tests that run real clients (curl).

#include "proxy/http_proxy.hpp"
#include "proxy/socks5_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace bridge::proxy::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

inline asio::awaitable<tcp::socket> Connect(std::uint16_t port, const char* address = "127.0.0.1") {
  tcp::socket s(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address(address), port),
                                       asio::as_tuple(asio::use_awaitable));
  EXPECT_FALSE(ec) << "connect to " << address << ":" << port << ": " << ec.message();
  co_return s;
}

// Everything up to the end of the stream (or a failure).
inline asio::awaitable<std::string> ReadAll(tcp::socket& s) {
  std::string out;
  std::array<char, 16384> buf{};
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    out.append(buf.data(), n);
    if (ec) co_return out;
  }
}

inline asio::awaitable<std::string> ReadExactly(tcp::socket& s, std::size_t n) {
  std::string out(n, '\0');
  auto [ec, got] = co_await asio::async_read(s, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
  out.resize(got);
  co_return out;
}

inline asio::awaitable<void> Write(tcp::socket& s, std::string bytes) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  EXPECT_FALSE(ec) << ec.message();
}

inline asio::awaitable<std::string> Write(tcp::socket& s, std::vector<std::uint8_t> bytes,
                                          std::size_t replySize) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  EXPECT_FALSE(ec) << ec.message();
  co_return co_await ReadExactly(s, replySize);
}

// Reads until the bytes read so far contain needle (true), or the stream ends first (false).
inline asio::awaitable<bool> ReadUntil(tcp::socket& s, std::string& got, std::string_view needle) {
  std::array<char, 16384> buf{};
  while (got.find(needle) == std::string::npos) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    got.append(buf.data(), n);
    if (ec) co_return got.find(needle) != std::string::npos;
  }
  co_return true;
}

// An origin server whose every byte the test writes itself: it accepts on a loopback port.
class ScriptedOrigin {
 public:
  explicit ScriptedOrigin(const asio::any_io_executor& ex)
      : acceptor_(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(Port()) + path;
  }
  asio::awaitable<tcp::socket> Accept() { co_return co_await acceptor_.async_accept(asio::use_awaitable); }

 private:
  tcp::acceptor acceptor_;
};

// A loopback port that refuses connections: bound (so nobody else takes it) but not listening.
inline tcp::socket RefusingPort(const asio::any_io_executor& ex) {
  tcp::socket s(ex, tcp::v4());
  s.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return s;
}

inline void ShutdownSend(tcp::socket& s) {
  boost::system::error_code ec;
  s.shutdown(tcp::socket::shutdown_send, ec);
  EXPECT_FALSE(ec) << ec.message();
}

// A proxy serving on a system-chosen loopback port until the io_context stops.
template <class Proxy>
std::uint16_t ServeOnLoopback(const asio::any_io_executor& ex, std::shared_ptr<Proxy> proxy) {
  auto port = proxy->Listen(0);
  EXPECT_TRUE(port) << port.error().Text();
  auto serve = [proxy]() { return proxy->Serve(); };
  asio::co_spawn(ex, serve, [](std::exception_ptr e, util::Error) {
    if (e) ADD_FAILURE() << "proxy Serve threw";
  });
  return port ? *port : 0;
}

inline std::shared_ptr<Socks5Server> NewSocks5(const asio::any_io_executor& ex, LineWriter writer = {}) {
  if (!writer) writer = [](std::string_view) {};
  auto made = Socks5Server::Create(ex, std::move(writer));
  EXPECT_TRUE(made);
  return *made;
}

// "CONNECT target" with early bytes in the same write; returns what the proxy answered first
// (as many bytes as "HTTP/1.1 200 OK\r\n\r\n" has).
inline asio::awaitable<std::string> HttpConnect(tcp::socket& s, std::string target, std::string early = {}) {
  co_await Write(s, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n" + early);
  co_return co_await ReadExactly(s, 19);
}

// The SOCKS5 greeting (no authentication) and a CONNECT to 127.0.0.1:port; returns the reply
// code, or -1 when the exchange broke off.
inline asio::awaitable<int> Socks5Connect(tcp::socket& s, std::uint16_t port) {
  const std::vector<std::uint8_t> hello{5, 1, 0};
  auto chosen = co_await Write(s, hello, 2);
  if (chosen != std::string("\x05\x00", 2)) co_return -1;
  const std::vector<std::uint8_t> request{
      5, 1, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port & 0xFF)};
  auto reply = co_await Write(s, request, 10);
  if (reply.size() != 10) co_return -1;
  co_return static_cast<unsigned char>(reply[1]);
}

// An io_context run by a thread of its own, for tests whose client (curl) blocks the test's
// thread. Objects serving on it must be made before Start and are stopped by Stop.
class IoThread {
 public:
  asio::io_context io;
  void Start() {
    thread_ = std::thread([this] { io.run(); });
  }
  void Stop() {
    guard_.reset();
    io.stop();
    if (thread_.joinable()) thread_.join();
  }
  ~IoThread() { Stop(); }

 private:
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io);
  std::thread thread_;
};

// Empty in the Windows build: under wine /usr/bin/curl is visible but a POSIX program it cannot
// start (the tests that need it skip).
inline std::string CurlPath() {
#if defined(_WIN32)
  return "";
#else
  return std::filesystem::exists("/usr/bin/curl") ? "/usr/bin/curl" : "";
#endif
}

}  // namespace bridge::proxy::testing
