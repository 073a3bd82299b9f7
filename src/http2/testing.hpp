#pragma once
// Test fixtures for the message connection and the pool: a test body run on a fresh
// io_context with a time bound, loopback socket pairs, detached tasks whose end can be
// awaited, and HTTP/2 polls sent by hand.

#include "conn/streams.hpp"
#include "http2/client.hpp"
#include "http2/server.hpp"
#include "support/loopback.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace bridge::http2::h2testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

using testsupport::RunTest;

inline asio::awaitable<void> Sleep(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::use_awaitable);
}

// Waits until cond() holds, for at most limit; returns whether it held.
inline asio::awaitable<bool> WaitFor(std::function<bool()> cond,
                                     std::chrono::steady_clock::duration limit = 5s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await Sleep(2ms);
  }
  co_return true;
}

// A detached coroutine whose end and result the test can wait for.
template <class T>
struct Task {
  bool Done = false;
  T Result{};
};

template <class T>
std::shared_ptr<Task<T>> Spawn(asio::any_io_executor ex, asio::awaitable<T> a) {
  auto t = std::make_shared<Task<T>>();
  asio::co_spawn(ex, std::move(a), [t](std::exception_ptr e, T v) {
    t->Done = true;
    if (!e) t->Result = std::move(v);
  });
  return t;
}

struct SocketPair {
  tcp::socket Client;
  tcp::socket Server;
};

inline asio::awaitable<SocketPair> Connect() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket client(ex);
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  tcp::socket server = co_await acceptor.async_accept(asio::use_awaitable);
  co_return SocketPair{std::move(client), std::move(server)};
}

inline asio::awaitable<util::Result<std::string>> ReadAll(conn::Reader& r) {
  std::string all;
  std::string buf(16 << 10, '\0');
  for (;;) {
    auto n = co_await r.Read(asio::buffer(buf));
    if (!n) {
      if (util::IsEof(n.error())) co_return all;
      co_return n.error();
    }
    all.append(buf.data(), *n);
  }
}

// The error text of a result; empty for a value. (GCC 12 mishandles `r ? "" : text` in coroutines.)
template <class T>
std::string ErrText(const util::Result<T>& r) {
  return r ? std::string() : r.error().Text();
}

// The answer to a hand-made poll: the head's status (0 when none came) and the body, or the
// error that ended the exchange.
struct PollAnswer {
  int Status = 0;
  util::Result<std::string> Body = util::Error{"no answer"};
};

// Sends one PUT with body to "https://" + authority, the way the polling side does. With a
// pause, the body goes out in two parts that far apart, so the handler waits in between.
// headers are added to the request.
inline asio::awaitable<PollAnswer> Poll(Http2Client& client, std::string body, std::string authority = "abc",
                                        std::chrono::milliseconds pause = 0ms, Http2Headers headers = {}) {
  Http2ClientRequest req;
  req.Method = "PUT";
  req.Authority = std::move(authority);
  req.Headers = std::move(headers);
  auto s = client.Request(req);
  if (!s) co_return PollAnswer{0, s.error()};
  const std::size_t split = pause > 0ms ? body.size() / 2 : 0;
  if (split > 0) {
    auto first = co_await s->RequestBody->Write(asio::buffer(body.data(), split));
    if (!first) co_return PollAnswer{0, first.error()};
    s->RequestBody->FlushNow();
    co_await Sleep(pause);
  }
  auto wrote = co_await s->RequestBody->Write(asio::buffer(body.data() + split, body.size() - split));
  if (!wrote) co_return PollAnswer{0, wrote.error()};
  s->RequestBody->Finish();
  auto head = co_await s->Response();
  if (!head) co_return PollAnswer{0, head.error()};
  auto answer = co_await ReadAll(*s->ResponseBody);  // (not inside the braces: GCC 12 loses it there)
  co_return PollAnswer{head->Status, std::move(answer)};
}

}  // namespace bridge::http2::h2testing
