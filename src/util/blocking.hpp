#pragma once
// A few threads of their own for calls that block on the network (libcurl's transfers and
// proxy handshakes), so that no event loop ever waits for one.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <type_traits>
#include <utility>

namespace bridge::util {

// Calls have no overall time-out, so a stalled peer holds a worker until the system gives up;
// a few workers keep one stalled call from holding up the others. Never destroyed: the
// process may end (an interrupt's exit) while a call is still on a worker, and joining it
// then would hold the exit up for as long as the network does.
boost::asio::thread_pool& BlockingWorkers();

// Runs f() on the blocking workers and resumes the caller on its own executor with f's result
// (an exception from f is rethrown there). The caller's event loop is kept running until the
// result is back; the result must have a default value.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> RunBlocking(F f) {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F&>;
  auto initiate = [](auto handler, F fn) {
    auto home =
        asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    auto work = [handler = std::move(handler), fn = std::move(fn), home = std::move(home)]() mutable {
      std::exception_ptr failure;
      R result{};
      try {
        result = fn();
      } catch (...) {
        failure = std::current_exception();
      }
      auto target = asio::get_associated_executor(handler);
      // The last copy of home is released on the caller's loop, after the result: never on a
      // worker, where the loop and its context may already be gone.
      auto deliver = [handler = std::move(handler), failure, result = std::move(result),
                      home = std::move(home)]() mutable {
        auto keep = std::move(home);
        std::move(handler)(failure, std::move(result));
      };
      asio::post(target, std::move(deliver));
    };
    asio::post(BlockingWorkers(), std::move(work));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, R)>(
      initiate, asio::use_awaitable, std::move(f));
}

}  // namespace bridge::util
