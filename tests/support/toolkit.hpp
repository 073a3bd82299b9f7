#pragma once
// The toolkit every coroutine test is written with: bounded runs of a coroutine, waits for a
// condition, a pause, tasks whose end a test can await, and assertions that end a coroutine.
// The waits and the process's surroundings need no test framework and are in waits.hpp and
// environment.hpp (the programs in tools/ use them too); this header brings them along.
//
//   RunFor(io, work, timeout)   runs work on io until it ends, at most timeout
//   RunTest(body, limit)        runs body on a fresh io_context, at most limit
//   WaitFor(pred, timeout, what) waits for pred to hold: a Waited, true when it did
//   Sleep(d)                    a pause, for a test that paces its peer (never to "let things
//                               settle": wait for the event that proves it instead)
//   Spawn(ex, work)             a detached task whose end and result the test can wait for
//   CO_ASSERT_TRUE(cond) << ..  in a coroutine: on failure records a fatal failure and
//   CO_ASSERT_FALSE(cond) << .. co_returns, where a plain ASSERT_* cannot be used
//
// g++ 12: do not write co_await inside the condition of CO_ASSERT_*/EXPECT_* (await into a
// variable first), and name a predicate before handing it to WaitFor inside a co_await.

#include "support/environment.hpp"
#include "support/waits.hpp"
#include "util/error.hpp"
#include "util/failure.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace bridge::testsupport {

namespace detail {
// Runs io until done() or the time is up; restarts io afterwards so it can be run again.
bool RunUntil(boost::asio::io_context& io, const bool& done, WaitDuration timeout);
}  // namespace detail

// Runs the coroutine on io until it finishes, at most timeout. On time-out the test fails and
// the result is empty; an exception from the coroutine is rethrown here. Other work on io
// (servers) runs meanwhile and stays queued for the next call.
template <class T>
std::optional<T> RunFor(boost::asio::io_context& io, boost::asio::awaitable<T> work, WaitDuration timeout) {
  struct State {
    std::optional<T> result;
    std::exception_ptr failure;
    bool done = false;
  };
  // Shared with the coroutine: after a time-out it may still run when io is run again.
  auto state = std::make_shared<State>();
  boost::asio::co_spawn(
      io,
      [state, w = std::move(work)]() mutable -> boost::asio::awaitable<void> {
        state->result.emplace(co_await std::move(w));
      },
      [state, &io](std::exception_ptr e) {
        state->failure = e;
        state->done = true;
        io.stop();
      });
  if (!detail::RunUntil(io, state->done, timeout)) {
    ADD_FAILURE() << "timed out after "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count() << " ms";
    return std::nullopt;
  }
  if (state->failure) std::rethrow_exception(state->failure);
  return std::move(state->result);
}

// The same for a coroutine without a result: true when it finished in time.
bool RunFor(boost::asio::io_context& io, boost::asio::awaitable<void> work, WaitDuration timeout);

// Runs body on a fresh io_context; the test fails when it does not end within limit. What
// the body left running is stopped with the io_context, so it cannot outlive the test.
void RunTest(std::function<boost::asio::awaitable<void>()> body,
             std::chrono::seconds limit = std::chrono::seconds(30));

// A detached coroutine whose end and result the test can wait for. A failure escaping it
// fails the test (a result left at its default would otherwise pass for a success).
template <class T>
struct Task {
  bool Done = false;
  T Result{};
};

template <class T>
std::shared_ptr<Task<T>> Spawn(boost::asio::any_io_executor ex, boost::asio::awaitable<T> work) {
  auto t = std::make_shared<Task<T>>();
  boost::asio::co_spawn(ex, std::move(work), [t](std::exception_ptr e, T v) {
    t->Done = true;
    if (e) {
      ADD_FAILURE() << "a spawned task failed: " << util::FailureText(e);
      return;
    }
    t->Result = std::move(v);
  });
  return t;
}

}  // namespace bridge::testsupport

// A fatal gtest failure that ends the enclosing coroutine: the coroutine form of ASSERT_*.
// Streams a message like the gtest macros: CO_ASSERT_TRUE(r) << r.error().Text();
#define BRIDGE_CO_ASSERT_(cond, text)                                                                 \
  switch (0)                                                                                          \
  case 0:                                                                                             \
  default:                                                                                            \
    if (static_cast<bool>(cond)) {                                                                    \
    } else                                                                                            \
      co_return ::testing::internal::AssertHelper(::testing::TestPartResult::kFatalFailure, __FILE__, \
                                                  __LINE__, text) = ::testing::Message()
#define CO_ASSERT_TRUE(cond) BRIDGE_CO_ASSERT_(cond, "Value of: " #cond "\n  Actual: false\nExpected: true")
#define CO_ASSERT_FALSE(cond) \
  BRIDGE_CO_ASSERT_(!(cond), "Value of: " #cond "\n  Actual: true\nExpected: false")
