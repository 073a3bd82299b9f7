// Client bytes into the local SOCKS5 server over loopback: greeting, request, and whatever
// follows. The server connects wherever the request says, so this runs only in a network
// namespace with loopback alone (see fuzz_support.hpp).

#include "fuzz/fuzz_support.hpp"
#include "proxy/socks5_server.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

namespace asio = boost::asio;
using namespace bridge;

asio::io_context io;
std::uint16_t port = 0;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::RequireLoopbackOnlyNetwork();
  fuzzing::SilenceGlobalLogger();
  auto server = proxy::Socks5Server::Create(io.get_executor(), [](std::string_view) {});
  if (!server) std::abort();
  auto listening = (*server)->Listen(0);
  if (!listening) {
    std::fprintf(stderr, "listen: %s\n", listening.error().Text().c_str());
    std::abort();
  }
  port = *listening;
  asio::co_spawn(
      io, [s = *server]() -> asio::awaitable<void> { (void)co_await s->Serve(); }, asio::detached);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  fuzzing::RunToEnd(io,
                    [bytes]() -> asio::awaitable<void> { (void)co_await fuzzing::Exchange(port, bytes); });
  return 0;
}
