/*
 * Waits built on a steady_timer bound to the calling coroutine's executor, so the thread stays
 * free to run the work being waited for.
 */
#include "support/waits.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bridge::testsupport {

namespace asio = boost::asio;

asio::awaitable<Waited> WaitFor(std::function<bool()> pred, WaitDuration timeout, std::string what) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (;;) {
    // Tested before the deadline, so pred runs at least once even with a zero timeout, and once
    // more after the last pause.
    if (pred()) co_return Waited{};
    if (std::chrono::steady_clock::now() >= deadline) co_return Waited{std::move(what)};
    tick.expires_after(std::chrono::milliseconds(2));
    co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> Sleep(WaitDuration d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace bridge::testsupport
