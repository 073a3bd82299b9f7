#include "support/toolkit.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <mutex>
#include <random>
#include <stdexcept>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace bridge::testsupport {

namespace asio = boost::asio;

std::string SetEnvironment(const std::string& name, const std::string& value) {
  const char* old = std::getenv(name.c_str());
  std::string previous = old != nullptr ? old : "";
#if defined(_WIN32)
  // An empty value removes the variable there.
  const bool ok = ::_putenv_s(name.c_str(), value.c_str()) == 0;
#else
  const bool ok =
      value.empty() ? ::unsetenv(name.c_str()) == 0 : ::setenv(name.c_str(), value.c_str(), 1) == 0;
#endif
  if (!ok) throw std::runtime_error("cannot set the environment variable " + name);
  return previous;
}

bool RunningUnderWine() {
#if defined(_WIN32)
  return ::GetProcAddress(::GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
#else
  return false;
#endif
}

std::filesystem::path MakeTempDir(const std::string& prefix) {
  static std::mt19937_64 names{std::random_device{}()};
  static std::mutex mu;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path dir;
    {
      std::lock_guard lock(mu);
      dir = std::filesystem::temp_directory_path() / (prefix + std::to_string(names()));
    }
    std::error_code ec;
    if (std::filesystem::create_directory(dir, ec)) return dir;
  }
  throw std::runtime_error("cannot make a temporary directory " + prefix + "...");
}

namespace detail {

bool RunUntil(asio::io_context& io, const bool& done, std::chrono::steady_clock::duration timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  io.restart();
  while (!done) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    io.run_for(deadline - now);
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
  ASSERT_TRUE(done) << "test did not finish within " << limit.count() << "s";
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<Waited> WaitFor(std::function<bool()> pred, WaitDuration timeout, std::string what) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (;;) {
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
