// Peer bytes (client preface included) into the answering side of a message connection: the
// HTTP/2 server on the upgraded control connection, polls routed to the message connection
// and tunnel requests to an echo handler, as the bridge client serves them.
//
// Input: the first byte sets how many bytes one read returns at most (0: as many as asked);
// the rest is what the bridge server sends. Chunks are waiting to be sent when the polls
// come, and a reader takes every chunk the polls deliver; each delivered chunk must be one
// a poll carried, whole.

#include "fuzz/fuzz_support.hpp"
#include "http2/message_conn.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

namespace asio = boost::asio;
using namespace bridge;

asio::awaitable<void> echo(std::shared_ptr<http2::Http2ResponseWriter> w,
                           std::shared_ptr<http2::Http2Request> r) {
  std::array<char, 512> buf{};
  for (;;) {
    auto n = co_await r->Body->Read(asio::buffer(buf));
    if (!n) break;
    auto wrote = co_await w->Write(asio::buffer(buf.data(), *n));
    if (!wrote) co_return;
  }
  (void)w->Finish();
}

// A chunk larger than any batch that a body of this size can carry would be a fault.
asio::awaitable<void> drain(std::shared_ptr<http2::Http2Conn> c, std::size_t inputSize) {
  std::string buf(inputSize + 1, '\0');
  for (;;) {
    auto n = co_await c->Read(asio::buffer(buf));
    if (!n) co_return;
    if (*n > inputSize) std::abort();
  }
}

asio::awaitable<void> fill(std::shared_ptr<http2::Http2Conn> c) {
  for (int i = 0; i < 3; ++i) {
    std::string chunk(static_cast<std::size_t>(4000 * i + 1), static_cast<char>('a' + i));
    (void)co_await c->Write(asio::buffer(chunk));
  }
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
  // The read poll's clock never runs out within one input: Close ends the reader.
  auto c =
      std::make_shared<http2::Http2Conn>(io.get_executor(), http2::Http2ConnTimings{std::chrono::hours(1)});
  c->InitClientConnection();
  asio::co_spawn(io, fill(c), asio::detached);
  asio::co_spawn(io, drain(c, size), asio::detached);
  auto serve = [stream, c]() -> asio::awaitable<void> {
    (void)co_await http2::ServeMessageConnection(stream, c, http2::Http2ServerSettings{},
                                                 http2::ControlRequestRouter(c, echo));
  };
  asio::co_spawn(io, serve, asio::detached);
  fuzzing::RunUntilIdle(io);
  stream->Close();
  c->Close();
  io.restart();
  io.run();
  return 0;
}
