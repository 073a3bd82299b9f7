/*
 * Makes a blocking GET out of a coroutine: HttpGet spawns get on a private io_context and runs
 * that context on the calling thread until the exchange is over. get connects, writes the request
 * and reads the whole answer, and the first step that fails becomes the returned error. The
 * outcome comes back through an optional that either the coroutine or its completion handler
 * fills.
 */
#include "support/http_get.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <optional>

namespace bridge::testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

asio::awaitable<util::Result<HttpAnswer>> get(asio::ip::tcp::endpoint at, std::string target,
                                              std::chrono::steady_clock::duration timeout) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  // Set once and not renewed between steps: with a timeout of 10 s, a connect that takes 4 s
  // leaves 6 s for the write and the read.
  stream.expires_after(timeout);  // one bound for the whole exchange
  if (auto [ec] = co_await stream.async_connect(at, asio::as_tuple(asio::use_awaitable)); ec)
    co_return util::Error{ec};
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, at.address().to_string());
  req.set(http::field::connection, "close");
  if (auto [ec, n] = co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable)); ec)
    co_return util::Error{ec};
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  if (auto [ec, n] = co_await http::async_read(stream, buffer, res, asio::as_tuple(asio::use_awaitable));
      ec) {
    co_return util::Error{ec};
  }
  co_return HttpAnswer{static_cast<int>(res.result_int()), std::string(res[http::field::content_type]),
                       std::move(res.body())};
}

}  // namespace

util::Result<HttpAnswer> HttpGet(const asio::ip::tcp::endpoint& at, const std::string& target,
                                 std::chrono::steady_clock::duration timeout) {
  asio::io_context io;
  std::optional<util::Result<HttpAnswer>> result;
  // The coroutine reaches its captures through the lambda object, so run must be a named local
  // that lives until io.run() returns.
  auto run = [&]() -> asio::awaitable<void> { result.emplace(co_await get(at, target, timeout)); };
  asio::co_spawn(io, run(), [&](std::exception_ptr e) {
    if (e) result.emplace(util::Error{"the request failed with an exception"});
  });
  io.run();  // bounded: the stream's own expiry ends every wait
  return result ? std::move(*result) : util::Result<HttpAnswer>(util::Error{"no answer"});
}

}  // namespace bridge::testsupport
