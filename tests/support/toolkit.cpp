/*
 * Drives an io_context from the test's own thread until a completion handler sets a flag or the
 * time is up, then turns a time-out or an escaped exception into a test failure.
 */
#include "support/toolkit.hpp"

namespace bridge::testsupport {

namespace asio = boost::asio;

namespace detail {

bool RunUntil(asio::io_context& io, const bool& done, std::chrono::steady_clock::duration timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  io.restart();
  while (!done) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    io.run_for(deadline - now);
    // run_for also returns when io has no work left or was stopped by something else; without a
    // restart the next run_for would return at once.
    if (!done && io.stopped()) io.restart();
  }
  io.restart();
  return done;
}

}  // namespace detail

bool RunFor(asio::io_context& io, asio::awaitable<void> work, std::chrono::steady_clock::duration timeout) {
  auto wrapped = [](asio::awaitable<void> w) -> asio::awaitable<bool> {
    co_await std::move(w);
    co_return true;
  };
  return RunFor(io, wrapped(std::move(work)), timeout).has_value();
}

void RunTest(std::function<boost::asio::awaitable<void>()> body, std::chrono::seconds limit) {
  boost::asio::io_context io;
  bool done = false;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    done = true;
    failure = e;
    io.stop();
  });
  io.run_for(limit);
  // ASSERT_TRUE returns from here on a time-out, so the rethrow below is reached only after body
  // has ended.
  ASSERT_TRUE(done) << "test did not finish within " << limit.count() << "s";
  if (failure) std::rethrow_exception(failure);
}

}  // namespace bridge::testsupport
