#pragma once
// Loopback helpers for tests: running a coroutine with a time bound, and echo servers on
// 127.0.0.1 with a port the system picks.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace bridge::testsupport {

namespace detail {
// Runs io until done() or the time is up; restarts io afterwards so it can be run again.
bool RunUntil(boost::asio::io_context& io, const bool& done, std::chrono::steady_clock::duration timeout);
}  // namespace detail

// Runs the coroutine on io until it finishes, at most timeout. On time-out the test fails and
// the result is empty; an exception from the coroutine is rethrown here. Other work on io
// (servers) runs meanwhile and stays queued for the next call.
template <class T>
std::optional<T> RunFor(boost::asio::io_context& io, boost::asio::awaitable<T> work,
                        std::chrono::steady_clock::duration timeout) {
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

// Runs body on a fresh io_context; the test fails when it does not end within limit. What
// the body left running is stopped with the io_context, so it cannot outlive the test.
void RunTest(std::function<boost::asio::awaitable<void>()> body,
             std::chrono::seconds limit = std::chrono::seconds(30));

// The same for a coroutine without a result: true when it finished in time.
bool RunFor(boost::asio::io_context& io, boost::asio::awaitable<void> work,
            std::chrono::steady_clock::duration timeout);

// Echoes every byte back on each accepted connection, over TLS when given a server context.
// Serves from the io_context it was made with, while that context runs.
class EchoServer {
 public:
  explicit EchoServer(boost::asio::io_context& io, std::shared_ptr<boost::asio::ssl::context> tls = nullptr);
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  std::uint16_t Port() const;
  std::string Address() const;  // "127.0.0.1:<port>"
  int Accepted() const;         // connections accepted so far
  // The last failure a session saw (a refused TLS handshake, say); empty if none.
  std::string LastError() const;

  struct State;  // shared with the server's coroutines

 private:
  std::shared_ptr<State> state_;
};

}  // namespace bridge::testsupport
