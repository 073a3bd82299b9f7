// Peer bytes (client preface included) into our HTTP/2 server on a connection we hold.
//
// Input: the first byte sets how many bytes one read returns at most (0: as many as asked);
// the rest is what the peer sends. Each request runs a handler that echoes its body in
// pieces, so the body, flow-control and answer paths run as they do for a tunnel; a request
// whose path is /reset is answered with a reset instead. Once the peer has nothing more to
// say and the handlers have done what they can, the connection is closed, as a heartbeat
// would close a silent one.

#include "fuzz/fuzz_support.hpp"
#include "http2/server.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <array>
#include <cstdint>
#include <memory>

namespace {

namespace asio = boost::asio;
using namespace bridge;

asio::awaitable<void> echo(std::shared_ptr<http2::Http2ResponseWriter> w,
                           std::shared_ptr<http2::Http2Request> r) {
  if (r->Path == "/reset") {
    w->Reset();
    co_return;
  }
  (void)w->SetHeader("x-method", r->Method);
  std::array<char, 700> buf{};
  for (;;) {
    auto n = co_await r->Body->Read(asio::buffer(buf));
    if (!n) break;
    auto wrote = co_await w->Write(asio::buffer(buf.data(), *n));
    if (!wrote) co_return;
  }
  (void)w->Finish();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::SilenceGlobalLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static asio::io_context io;  // reused across inputs
  auto stream = std::make_shared<fuzzing::InputStream>(
      io.get_executor(), std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), data[0]);
  {
    auto server = std::make_shared<http2::Http2Server>(stream, http2::Http2ServerSettings{}, echo);
    asio::co_spawn(
        io, [server]() -> asio::awaitable<void> { (void)co_await server->Run(); }, asio::detached);
    fuzzing::RunUntilIdle(io);
    stream->Close();
  }
  io.restart();
  io.run();
  return 0;
}
