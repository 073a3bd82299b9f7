#pragma once
// Event loops on threads of their own, handed work by the main thread and waited on with a bound.

#include "task/task.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/types.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace bridge::bench {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kStep = 60s;  // bound of one step of the run (a start, a row)

// Ends the run at once: what was printed stays, the reason goes to stderr, the status is 1.
[[noreturn]] void Fail(const std::string& why);

pid_t ThreadId();

// The completion handler of a task of the benchmark: an exception ending it is logged.
inline auto OnBenchTaskEnd(std::string task) {
  return task::OnTaskEnd(task::TaskLog{"bench task failed: %v; stack: %v", std::move(task), nullptr});
}

namespace detail {
template <class T>
asio::awaitable<std::optional<T>> boxed(asio::awaitable<T> work) {
  co_return co_await std::move(work);
}
}  // namespace detail

// A future of any result, default-constructible or not.
template <class T>
std::future<std::optional<T>> SpawnFuture(asio::io_context& io, asio::awaitable<T> work) {
  return asio::co_spawn(io, detail::boxed(std::move(work)), asio::use_future);
}

// An event loop on a thread of its own; the main thread hands it work and waits, bounded.
class Loop {
 public:
  Loop();
  ~Loop();
  template <class T>
  T Await(asio::awaitable<T> work, std::chrono::seconds bound = kStep) {
    auto f = SpawnFuture(io, std::move(work));
    if (f.wait_for(bound) != std::future_status::ready) Fail("a step did not finish in time");
    return std::move(*f.get());
  }
  template <class F>
  auto Call(F f) {
    return Await(callIn(std::move(f)));
  }

  asio::io_context io;
  pid_t Tid = 0;

 private:
  template <class F>
  static asio::awaitable<decltype(std::declval<F>()())> callIn(F f) {
    co_return f();
  }
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace bridge::bench
