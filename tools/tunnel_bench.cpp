// Throughput and heap traffic of one tunnel on loopback: our HTTP/2 client as the cloud side,
// our HTTP/2 server whose handler joins each request with a local application, as the bridge
// client does. Each direction runs twice in one process: with the join moving bytes in the
// stream's own buffers, and with the same HTTP/2 objects hidden behind plain reader/writer
// adapters, so that the join falls back to its own copy buffer. Compare the rows' ratios,
// not the absolute figures: the machine is shared.
//
//   tunnel_bench [MiB per transfer, default 256] [rounds, default 3]

#include "conn/dial.hpp"
#include "conn/pipes.hpp"
#include "conn/streams.hpp"
#include "conn/task.hpp"
#include "http2/client.hpp"
#include "http2/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

std::atomic<std::uint64_t> gAllocations{0};

}  // namespace

// Counts every allocation of the process; the bench reads the count around a transfer.
void* operator new(std::size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace bridge;

// The same HTTP/2 halves, without the in-place interfaces.
class CopyingResponse final : public conn::ResponseWriter {
 public:
  explicit CopyingResponse(std::shared_ptr<http2::Http2ResponseWriter> w) : w_(std::move(w)) {}
  asio::awaitable<util::Result<std::size_t>> Write(asio::const_buffer buf) override { return w_->Write(buf); }
  asio::awaitable<void> Flush() override { return w_->Flush(); }
  util::Error Finish() override { return w_->Finish(); }
  util::Error Abort() override { return w_->Abort(); }

 private:
  std::shared_ptr<http2::Http2ResponseWriter> w_;
};

class CopyingBody final : public conn::RequestBody {
 public:
  explicit CopyingBody(std::shared_ptr<http2::Http2BodyReader> b) : b_(std::move(b)) {}
  asio::awaitable<util::Result<std::size_t>> Read(asio::mutable_buffer buf) override { return b_->Read(buf); }
  util::Error Close() override { return b_->Close(); }
  void SetOnBreak(std::function<void(bool reset)> f) override { b_->SetOnBreak(std::move(f)); }

 private:
  std::shared_ptr<http2::Http2BodyReader> b_;
};

enum class Direction { Download, Upload };

struct Row {
  const char* path;
  Direction direction;
  double seconds = 0;
  std::uint64_t allocations = 0;
  bool ok = false;
};

constexpr std::size_t kChunk = 64 << 10;

// The application: sends `bytes` and closes (download), or reads to the end (upload).
asio::awaitable<void> application(tcp::acceptor& acceptor, Direction d, std::size_t bytes) {
  auto s = co_await acceptor.async_accept(asio::use_awaitable);
  s.set_option(tcp::no_delay(true));
  std::vector<char> buf(kChunk, 'd');
  if (d == Direction::Download) {
    for (std::size_t sent = 0; sent < bytes; sent += buf.size()) {
      co_await asio::async_write(s, asio::buffer(buf), asio::use_awaitable);
    }
    s.shutdown(tcp::socket::shutdown_send);
  }
  for (;;) {  // until the tunnel closes its end
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
}

asio::awaitable<std::size_t> readAll(http2::Http2BodyReader& r) {
  std::vector<std::uint8_t> buf(kChunk);
  std::size_t total = 0;
  for (;;) {
    auto n = co_await r.Read(asio::buffer(buf));
    if (!n) co_return total;
    total += *n;
  }
}

asio::awaitable<void> transfer(Row& row, bool inPlace, std::size_t bytes) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor appListener(ex, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string appAddr = "127.0.0.1:" + std::to_string(appListener.local_endpoint().port());
  asio::co_spawn(ex, application(appListener, row.direction, bytes),
                 conn::OnTaskEnd({"bench application failed %v; stack: %v", "application", nullptr}));

  tcp::acceptor h2Listener(ex, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket clientSocket(ex);
  co_await clientSocket.async_connect(h2Listener.local_endpoint(), asio::use_awaitable);
  tcp::socket serverSocket = co_await h2Listener.async_accept(asio::use_awaitable);
  clientSocket.set_option(tcp::no_delay(true));
  serverSocket.set_option(tcp::no_delay(true));

  http2::Http2Handler handler = [appAddr, inPlace](
                                    std::shared_ptr<http2::Http2ResponseWriter> w,
                                    std::shared_ptr<http2::Http2Request> r) -> asio::awaitable<void> {
    auto c = co_await conn::Dial(appAddr, "local", std::nullopt, "");
    if (!c) {
      w->Reset();
      co_return;
    }
    if (inPlace) {
      co_await conn::JoinInClient(w, r->Body, *c);
    } else {
      co_await conn::JoinInClient(std::make_shared<CopyingResponse>(w),
                                  std::make_shared<CopyingBody>(r->Body), *c);
    }
  };
  auto client =
      std::make_shared<http2::Http2Client>(std::make_shared<conn::TcpStream>(std::move(clientSocket)));
  auto server = std::make_shared<http2::Http2Server>(
      std::make_shared<conn::TcpStream>(std::move(serverSocket)), http2::Http2ServerSettings{}, handler);
  asio::co_spawn(ex, client->Run(),
                 conn::OnTaskEnd({"bench client failed %v; stack: %v", "client", nullptr}));
  asio::co_spawn(ex, server->Run(),
                 conn::OnTaskEnd({"bench server failed %v; stack: %v", "server", nullptr}));

  http2::Http2ClientRequest req;
  req.Method = "PUT";
  req.Authority = "bench";
  auto stream = client->Request(req);
  if (!stream) co_return;

  const auto allocationsBefore = gAllocations.load();
  const auto start = std::chrono::steady_clock::now();
  std::size_t moved = 0;
  if (row.direction == Direction::Upload) {
    std::vector<char> chunk(kChunk, 'u');
    for (std::size_t sent = 0; sent < bytes; sent += chunk.size()) {
      auto wrote = co_await stream->RequestBody->Write(asio::buffer(chunk));
      if (!wrote) break;
      moved += *wrote;
      stream->RequestBody->FlushNow();
    }
    stream->RequestBody->Finish();
    co_await readAll(*stream->ResponseBody);  // ends once the application has read it all
  } else {
    stream->RequestBody->Finish();
    moved = co_await readAll(*stream->ResponseBody);
  }
  row.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  row.allocations = gAllocations.load() - allocationsBefore;
  row.ok = moved == bytes;
  client->Close();
  server->Close();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::size_t bytes = mib << 20;
  std::printf("%-32s %-9s %10s %12s %14s\n", "join path", "direction", "MiB", "MiB/s (best)",
              "allocs per MiB");
  bool allOk = true;
  for (Direction d : {Direction::Download, Direction::Upload}) {
    for (bool inPlace : {true, false}) {
      Row best{inPlace ? "in place (stream buffers)" : "through the join's own buffer", d};
      for (int i = 0; i < rounds; ++i) {
        Row row{best.path, d};
        asio::io_context io;
        asio::co_spawn(io, transfer(row, inPlace, bytes),
                       conn::OnTaskEnd({"bench transfer failed %v; stack: %v", "transfer", nullptr}));
        io.run();
        allOk = allOk && row.ok;
        if (row.ok && (best.seconds == 0 || row.seconds < best.seconds)) best = row;
      }
      const double mibs = best.seconds > 0 ? static_cast<double>(mib) / best.seconds : 0;
      std::printf("%-32s %-9s %10zu %12.1f %14.1f\n", best.path,
                  d == Direction::Download ? "download" : "upload", mib, mibs,
                  static_cast<double>(best.allocations) / static_cast<double>(mib));
    }
  }
  if (!allOk) std::printf("some transfers did not move every byte\n");
  return allOk ? 0 : 1;
}
