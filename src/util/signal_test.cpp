#include "util/signal.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace bridge::util {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs everything that is ready on io and nothing that waits, so "still waiting after
// settle" is a fact, not a guess about time. (io stops when it runs out of work; restart
// lets it run again.)
void settle(asio::io_context& io) {
  io.restart();
  io.poll();
}

// One wait on s, its outcome recorded once it ends.
struct Waiter {
  std::optional<bool> cancelled;  // set when the wait ended

  void Start(asio::io_context& io, Signal& s, asio::cancellation_slot slot = {}) {
    asio::co_spawn(
        io,
        [this, &s]() -> asio::awaitable<void> {
          bool c = co_await s.Wait();
          cancelled = c;
        },
        asio::bind_cancellation_slot(slot, [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        }));
  }
};

TEST(Signal, WakeEndsEveryWaitInProgressAndIsNotKept) {
  asio::io_context io;
  Signal s(io.get_executor());
  s.Wake();  // nobody waits: not kept
  Waiter a, b;
  a.Start(io, s);
  b.Start(io, s);
  settle(io);
  EXPECT_FALSE(a.cancelled);
  EXPECT_FALSE(b.cancelled);

  s.Wake();
  settle(io);
  ASSERT_TRUE(a.cancelled && b.cancelled);
  EXPECT_FALSE(*a.cancelled);
  EXPECT_FALSE(*b.cancelled);
  EXPECT_FALSE(s.Fired());

  Waiter again;  // a wait after the wake waits for the next one
  again.Start(io, s);
  settle(io);
  EXPECT_FALSE(again.cancelled);
  s.Wake();
  settle(io);
  EXPECT_TRUE(again.cancelled);
}

TEST(Signal, FireIsKept) {
  asio::io_context io;
  Signal s(io.get_executor());
  Waiter before;
  before.Start(io, s);
  settle(io);
  s.Fire();
  EXPECT_TRUE(s.Fired());
  Waiter after;
  after.Start(io, s);
  settle(io);
  EXPECT_TRUE(before.cancelled);
  ASSERT_TRUE(after.cancelled);
  EXPECT_FALSE(*after.cancelled);
}

TEST(Signal, CancellingTheWaiterEndsItsWaitOnly) {
  asio::io_context io;
  Signal s(io.get_executor());
  asio::cancellation_signal cancel;
  Waiter cancelled, other;
  cancelled.Start(io, s, cancel.slot());
  other.Start(io, s);
  settle(io);
  cancel.emit(asio::cancellation_type::terminal);
  settle(io);
  ASSERT_TRUE(cancelled.cancelled);
  EXPECT_TRUE(*cancelled.cancelled);
  EXPECT_FALSE(other.cancelled);
  s.Wake();
  settle(io);
  ASSERT_TRUE(other.cancelled);
  EXPECT_FALSE(*other.cancelled);
}

TEST(Signal, ABoundedWaitEndsAtItsBoundOrEarlierOnAWake) {
  asio::io_context io;
  Signal s(io.get_executor());
  std::optional<bool> timedOut, woken;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        bool c = co_await s.WaitFor(1ms);
        timedOut = c;
        c = co_await s.WaitFor(1h);
        woken = c;
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  while (!timedOut && io.run_one_for(10s) > 0) {
  }
  ASSERT_TRUE(timedOut);
  EXPECT_FALSE(*timedOut);
  settle(io);
  EXPECT_FALSE(woken);
  s.Wake();
  settle(io);
  ASSERT_TRUE(woken);
  EXPECT_FALSE(*woken);
}

TEST(Signal, DestroyingTheSignalEndsTheWaitsOnIt) {
  asio::io_context io;
  auto s = std::make_unique<Signal>(io.get_executor());
  Waiter w;
  w.Start(io, *s);
  settle(io);
  EXPECT_FALSE(w.cancelled);
  s.reset();
  settle(io);
  ASSERT_TRUE(w.cancelled);
  EXPECT_FALSE(*w.cancelled);
}

}  // namespace
}  // namespace bridge::util
