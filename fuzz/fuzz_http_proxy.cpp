// The local HTTP forward proxy over loopback: the first byte's low bit picks the side.
//   0: the rest is what the application sends the proxy (requests, CONNECT, whatever follows).
//   1: the application asks for a page of a loopback web server, and the rest is that
//      server's answer, after which it closes.
// The proxy connects wherever a request says, so this runs only in a network namespace with
// loopback alone (see fuzz_support.hpp).

#include "fuzz/fuzz_support.hpp"
#include "proxy/http_proxy.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

namespace asio = boost::asio;
using namespace bridge;
using tcp = asio::ip::tcp;

asio::io_context io;
std::uint16_t proxyPort = 0;
std::unique_ptr<tcp::acceptor> web;

// The web server: takes one connection, reads the request's head, answers with the given
// bytes, then closes.
asio::awaitable<void> answerOnce(std::string answer) {
  auto [aerr, s] = co_await web->async_accept(asio::as_tuple(asio::use_awaitable));
  if (aerr) co_return;
  std::string head;
  std::array<char, 1024> buf{};
  while (head.find("\r\n\r\n") == std::string::npos) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    head.append(buf.data(), n);
  }
  (void)co_await asio::async_write(s, asio::buffer(answer.data(), answer.size()),
                                   asio::as_tuple(asio::use_awaitable));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::RequireLoopbackOnlyNetwork();
  fuzzing::SilenceGlobalLogger();
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    unsetenv(name);
  static auto proxy = std::make_shared<proxy::HttpProxy>(io.get_executor());
  auto listening = proxy->Listen(0);
  if (!listening) {
    std::fprintf(stderr, "listen: %s\n", listening.error().Text().c_str());
    std::abort();
  }
  proxyPort = *listening;
  asio::co_spawn(
      io, []() -> asio::awaitable<void> { (void)co_await proxy->Serve(); }, asio::detached);
  web = std::make_unique<tcp::acceptor>(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) == 0) {
    fuzzing::RunToEnd(
        io, [rest]() -> asio::awaitable<void> { (void)co_await fuzzing::Exchange(proxyPort, rest); });
    return 0;
  }
  const std::string target = "127.0.0.1:" + std::to_string(web->local_endpoint().port());
  const std::string request = "GET http://" + target + "/page HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
  fuzzing::RunToEnd(io, [rest, &request]() -> asio::awaitable<void> {
    asio::co_spawn(co_await asio::this_coro::executor, answerOnce(std::string(rest)), asio::detached);
    (void)co_await fuzzing::Exchange(proxyPort, request);
  });
  return 0;
}
