#pragma once
// Shared by the libFuzzer targets: a stream that serves the input, a logger that drops every
// record, a run that ends once nothing is left to do but wait for the peer, and the guard that
// keeps fuzzers which make the program dial out inside a network namespace of their own.

#include "conn/conn.hpp"
#include "log/logger.hpp"
#include "util/signal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <ifaddrs.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace bridge::fuzzing {

namespace asio = boost::asio;

class DiscardSink final : public log::Sink {
 public:
  void Write(std::string_view) override {}
  void WriteEntry(const log::Entry&) override {}
};

// Every record is still formatted (the formatting code runs on peer bytes too), then dropped.
inline void SilenceGlobalLogger() {
  log::SetGlobalLogger(log::BridgeLogger(std::make_shared<DiscardSink>(), log::Level::Debug));
}

// The peer's bytes, handed out at most piece bytes a read (0: as many as asked) so that
// deliveries cut at every place get explored. Once they are all read the peer goes quiet:
// a read waits until Close, as on a connection whose peer stopped sending without closing.
// Writes succeed and are counted.
class InputStream final : public conn::Stream {
 public:
  InputStream(asio::any_io_executor ex, std::string_view bytes, std::size_t piece)
      : ex_(std::move(ex)), bytes_(bytes), piece_(piece), closed_(ex_) {}

  std::size_t Written = 0;

  asio::awaitable<util::Result<std::size_t>> Read(asio::mutable_buffer buf) override {
    while (pos_ == bytes_.size() && !closed_.Fired()) co_await closed_.Wait();
    if (closed_.Fired()) co_return util::Error{asio::error::operation_aborted};
    std::size_t n = std::min(buf.size(), bytes_.size() - pos_);
    if (piece_ != 0) n = std::min(n, piece_);
    std::memcpy(buf.data(), bytes_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  asio::awaitable<util::Result<std::size_t>> Write(asio::const_buffer buf) override {
    if (closed_.Fired()) co_return util::Error{asio::error::broken_pipe};
    Written += buf.size();
    co_return buf.size();
  }
  util::Error Close() override {
    closed_.Fire();
    return {};
  }
  std::string LocalAddr() const override { return "127.0.0.1:1"; }
  std::string RemoteAddr() const override { return "127.0.0.1:2"; }
  util::Error SetDeadline(conn::Deadline) override { return {}; }
  util::Error SetReadDeadline(conn::Deadline) override { return {}; }
  util::Error SetWriteDeadline(conn::Deadline) override { return {}; }
  asio::any_io_executor GetExecutor() const override { return ex_; }

 private:
  asio::any_io_executor ex_;
  std::string_view bytes_;
  std::size_t pos_ = 0, piece_;
  util::Signal closed_;
};

// Runs the ready work until none is left, so that every byte the peer sent has been acted on.
inline void RunUntilIdle(asio::io_context& io) {
  io.restart();
  while (io.poll() > 0) {
  }
}

using tcp = asio::ip::tcp;

// The longest a proxy may take to end a connection whose client has sent everything and
// ended its sending side; every peer it could be waiting on is in this process.
inline constexpr std::chrono::seconds kExchangeBound{10};

// One client of a loopback server: sends bytes, ends its sending side, and reads the answer
// until the server closes. A server still holding the connection after kExchangeBound is a
// hang: the process aborts so that the fuzzer keeps the input.
inline asio::awaitable<std::string> Exchange(std::uint16_t port, std::string_view bytes) {
  auto ex = co_await asio::this_coro::executor;
  auto socket = std::make_shared<tcp::socket>(ex);
  auto [cerr] = co_await socket->async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                               asio::as_tuple(asio::use_awaitable));
  if (cerr) {
    std::fprintf(stderr, "connect to the loopback server: %s\n", cerr.message().c_str());
    std::abort();
  }
  auto watchdog = std::make_shared<asio::steady_timer>(ex, kExchangeBound);
  watchdog->async_wait([socket](boost::system::error_code ec) {
    if (ec) return;
    std::fprintf(stderr, "the server kept the connection %lld s after the client ended\n",
                 static_cast<long long>(kExchangeBound.count()));
    std::abort();
  });
  (void)co_await asio::async_write(*socket, asio::buffer(bytes.data(), bytes.size()),
                                   asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  socket->shutdown(tcp::socket::shutdown_send, ignored);
  std::string answer;
  std::array<char, 4096> buf{};
  for (;;) {
    auto [ec, n] = co_await socket->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    answer.append(buf.data(), n);
    if (ec) break;
  }
  watchdog->cancel();
  co_return answer;
}

// Runs task on io until it has finished; servers listening on io stay as they are.
template <class Task>
void RunToEnd(asio::io_context& io, Task task) {
  bool done = false;
  asio::co_spawn(io, std::move(task), [&done](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    done = true;
  });
  io.restart();
  while (!done) io.run_one();
}

// Fuzzed input decides where these targets make the program connect. They run only where the
// loopback interface is the sole network (a namespace of their own, as scripts/fuzz.sh makes),
// so nothing they do can leave the machine.
inline void RequireLoopbackOnlyNetwork() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    std::perror("getifaddrs");
    std::abort();
  }
  bool others = false;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (std::string_view(i->ifa_name) != "lo") others = true;
  }
  freeifaddrs(list);
  if (others) {
    std::fprintf(stderr,
                 "this fuzzer makes connections to addresses its input names: run it in a network "
                 "namespace with loopback only (unshare -rn, as scripts/fuzz.sh does)\n");
    std::exit(2);
  }
}

}  // namespace bridge::fuzzing
