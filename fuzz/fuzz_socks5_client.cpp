// The outbound SOCKS5 proxy's replies into our SOCKS5 client over loopback: the method
// choice, the user/password verdict and the CONNECT reply, then whatever follows.
//
// Input: the first byte's low bit says whether the client offers a user and password, the
// next bit whether the target is a name or an IPv6 address; the rest is what the proxy sends
// before it closes.

#include "conn/socks5_client.hpp"
#include "fuzz/fuzz_support.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace {

namespace asio = boost::asio;
using namespace bridge;
using tcp = asio::ip::tcp;

asio::io_context io;
std::unique_ptr<tcp::acceptor> proxyListener;

// The proxy: sends its bytes without reading what the client says, then closes.
asio::awaitable<void> proxySays(std::string reply) {
  auto [aerr, s] = co_await proxyListener->async_accept(asio::as_tuple(asio::use_awaitable));
  if (aerr) co_return;
  (void)co_await asio::async_write(s, asio::buffer(reply.data(), reply.size()),
                                   asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
  std::array<char, 512> buf{};
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::SilenceGlobalLogger();
  proxyListener = std::make_unique<tcp::acceptor>(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view reply(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::optional<conn::Socks5Auth> auth;
  if (data[0] & 1) auth = conn::Socks5Auth{"user", "secret"};
  const std::string host = (data[0] & 2) ? "::1" : "app.internal";
  fuzzing::RunToEnd(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, proxySays(std::string(reply)), asio::detached);
    tcp::socket s(ex);
    auto [cerr] =
        co_await s.async_connect(proxyListener->local_endpoint(), asio::as_tuple(asio::use_awaitable));
    if (cerr) std::abort();
    (void)co_await conn::Socks5Handshake(s, auth, host, 8080);
  });
  // The proxy's side ends once the client's socket has closed.
  io.restart();
  while (io.poll() > 0) {
  }
  return 0;
}
