/*
 * Relays TCP connections on loopback and holds back what it reads. An accept loop connects each
 * accepted socket to the target port and starts two coroutines per direction: delayIn stamps each
 * piece with its due time and queues it, delayOut writes it once that time has come. The two share
 * a DelayedPipe without a lock, so the executor must not run them at the same moment.
 */
#include "support/delay_relay.hpp"

#include "util/signal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <deque>
#include <vector>

namespace bridge::testsupport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Large enough that the relay never sets the pace of what it carries.
constexpr std::size_t kRelayRead = 256 << 10;

// One direction: pieces wait in a queue until their time has come.
struct DelayedPipe {
  explicit DelayedPipe(const asio::any_io_executor& ex) : wake(ex), timer(ex) {}
  struct Piece {
    std::chrono::steady_clock::time_point due;
    std::vector<std::uint8_t> bytes;  // empty: the end of the stream
  };
  // Sent strictly first in, first out, even if the delay shrinks meanwhile: a piece read at 0 ms
  // with a 50 ms delay still goes before one read at 5 ms with a 10 ms delay. The queue has no
  // size limit.
  std::deque<Piece> queue;
  util::Signal wake;
  asio::steady_timer timer;
  bool failed = false;
};

asio::awaitable<void> delayIn(tcp::socket& from, std::shared_ptr<DelayedPipe> p,
                              std::shared_ptr<std::atomic<int>> delay) {
  std::vector<std::uint8_t> buf(kRelayRead);
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // Stamped once the read completes, so waiting for data does not count towards the delay. A
    // load of 50000 makes the piece due 50 ms from now.
    const auto due = std::chrono::steady_clock::now() + std::chrono::microseconds(delay->load());
    if (ec) {
      if (ec != asio::error::eof) p->failed = true;
      // The end marker is delayed like data. It can't be confused with a piece, since a successful
      // read into a non-empty buffer yields at least one byte.
      p->queue.push_back({due, {}});
      p->wake.Wake();
      co_return;
    }
    // Each piece holds only its own bytes while it waits, not a whole read buffer.
    p->queue.push_back(
        {due, std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n))});
    p->wake.Wake();
  }
}

asio::awaitable<void> delayOut(tcp::socket& to, std::shared_ptr<DelayedPipe> p) {
  for (;;) {
    if (p->queue.empty()) {
      co_await p->wake.Wait();
      continue;
    }
    // This reference lives across the write below while delayIn may append; push_back on a deque
    // leaves references to its elements valid.
    auto& front = p->queue.front();
    if (front.due > std::chrono::steady_clock::now()) {
      p->timer.expires_at(front.due);
      co_await p->timer.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    if (front.bytes.empty()) {
      boost::system::error_code ignored;
      // A failed read closes the whole socket, which also aborts the opposite direction's read
      // from it; a plain end of stream shuts down sending only, so answers can still flow back.
      if (p->failed) {
        to.close(ignored);
      } else {
        to.shutdown(tcp::socket::shutdown_send, ignored);
      }
      co_return;
    }
    auto [ec, n] =
        co_await asio::async_write(to, asio::buffer(front.bytes), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Popped only after the write, which reads straight from the piece's bytes.
    p->queue.pop_front();
  }
}

asio::awaitable<void> relayDelayed(tcp::socket in, std::uint16_t target,
                                   std::shared_ptr<std::atomic<int>> delay) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket out(ex);
  auto [ec] = co_await out.async_connect({asio::ip::make_address("127.0.0.1"), target},
                                         asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  // Without this, small writes could be held by Nagle's algorithm on top of the chosen delay.
  in.set_option(tcp::no_delay(true));
  out.set_option(tcp::no_delay(true));
  auto up = std::make_shared<DelayedPipe>(ex), down = std::make_shared<DelayedPipe>(ex);
  auto inS = std::make_shared<tcp::socket>(std::move(in));
  auto outS = std::make_shared<tcp::socket>(std::move(out));
  // Each pump keeps both sockets alive: a socket closes once all four have ended.
  asio::co_spawn(
      ex, [inS, outS, up, delay]() { return delayIn(*inS, up, delay); }, asio::detached);
  asio::co_spawn(
      ex, [inS, outS, up]() { return delayOut(*outS, up); }, asio::detached);
  asio::co_spawn(
      ex, [inS, outS, down, delay]() { return delayIn(*outS, down, delay); }, asio::detached);
  asio::co_spawn(
      ex, [inS, outS, down]() { return delayOut(*inS, down); }, asio::detached);
}

asio::awaitable<void> acceptDelayed(tcp::acceptor& a, std::uint16_t target,
                                    std::shared_ptr<std::atomic<int>> delay) {
  for (;;) {
    auto [ec, s] = co_await a.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(a.get_executor(), relayDelayed(std::move(s), target, delay), asio::detached);
  }
}

}  // namespace

DelayRelay::DelayRelay(const asio::any_io_executor& ex, std::uint16_t target,
                       std::shared_ptr<std::atomic<int>> delayMicros)
    : acceptor_(ex, {asio::ip::make_address("127.0.0.1"), 0}) {
  asio::co_spawn(ex, acceptDelayed(acceptor_, target, std::move(delayMicros)), asio::detached);
}

std::uint16_t DelayRelay::Port() const { return acceptor_.local_endpoint().port(); }

}  // namespace bridge::testsupport
