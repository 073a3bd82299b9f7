/*
 * Checks that a take past the capacity waits, and that a slot comes back when its holder releases
 * it, is overwritten or unwinds. Takes that should succeed go through RunFor; takes that should
 * wait are spawned on the io_context, and polling it shows how far they got.
 */
#include "util/async_semaphore.hpp"

#include "support/loopback.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <stdexcept>

namespace bridge::util {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::RunFor;

// Completion handler for co_spawn: an exception from the coroutine leaves through io.poll() and
// fails the test instead of being lost.
void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

TEST(AsyncSemaphore, ATakeBeyondTheCapacityWaitsUntilASlotIsGivenBack) {
  asio::io_context io;
  AsyncSemaphore slots(io.get_executor(), 2);
  auto first = RunFor(io, slots.Take(), 5s);
  auto second = RunFor(io, slots.Take(), 5s);
  ASSERT_TRUE(first && *first && second && *second);

  bool thirdHeld = false;
  AsyncSemaphore::Slot third;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto s = co_await slots.Take();
        if (s) {
          third = std::move(*s);
          thirdHeld = third.Holds();
        }
      },
      rethrow);
  io.poll();  // all runnable work done: the third take is parked
  EXPECT_FALSE(thirdHeld);

  (*second)->Release();
  // A context that has run out of work is stopped, and poll() returns at once until restart()
  // clears that.
  io.restart();
  io.poll();
  EXPECT_TRUE(thirdHeld);

  // Still two at most: one more waits again until a guard goes away.
  bool fourthHeld = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto s = co_await slots.Take();
        fourthHeld = s && s->Holds();
      },
      rethrow);
  io.restart();
  io.poll();
  EXPECT_FALSE(fourthHeld);
  // Assigning an empty slot releases the one held by third, which lets the waiting fourth take in.
  third = AsyncSemaphore::Slot{};
  io.restart();
  io.poll();
  EXPECT_TRUE(fourthHeld);
}

TEST(AsyncSemaphore, ATaskThatFailsGivesItsSlotBack) {
  asio::io_context io;
  AsyncSemaphore slots(io.get_executor(), 1);
  auto failing = [&]() -> asio::awaitable<void> {
    auto s = co_await slots.Take();
    if (s) throw std::runtime_error("dial failed");
  };
  EXPECT_THROW(RunFor(io, failing(), 5s), std::runtime_error);
  auto again = RunFor(io, slots.Take(), 5s);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(*again && (*again)->Holds());
}

}  // namespace
}  // namespace bridge::util
