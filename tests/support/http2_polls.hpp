#pragma once
// For tests of the message connection and the pool: the test toolkit's names, whole bodies
// read, and HTTP/2 polls sent by hand.

#include "conn/streams.hpp"
#include "http2/client.hpp"
#include "http2/server.hpp"
#include "support/sockets.hpp"
#include "support/toolkit.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace bridge::http2::h2testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

using testsupport::ConnectedSockets;
using testsupport::RunTest;
using testsupport::Sleep;
using testsupport::Spawn;
using testsupport::Task;
using testsupport::WaitFor;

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
