/*
 * Serves the health and metrics pages over HTTP. Start opens the acceptor synchronously and spawns
 * an accept loop; that loop spawns one task per client, which reads requests in turn and has each
 * answered from a fresh reading of the shared Stats. The acceptor is owned jointly by the Listener
 * and its accept loop, so dropping the Listener does not stop the listening; Close does.
 */
#include "health/listener.hpp"

#include "task/task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <fmt/format.h>

#include <charconv>

namespace bridge::health {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// A scraper that connects and says nothing, or reads nothing, is dropped after this.
constexpr std::chrono::seconds kClientTimeout{10};
// Requests are a request line and a few headers; anything bigger is not a scraper.
constexpr std::uint32_t kMaxRequestHeader = 8192;

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Builds the whole response without any I/O. The target is compared as a whole, so a path with a
// query such as "/metrics?x=1" gets the 404.
http::response<http::string_body> answer(const http::request<http::string_body>& req, const Stats& stats,
                                         const ListenerSettings& settings) {
  http::response<http::string_body> res;
  res.version(req.version());
  res.keep_alive(req.keep_alive());
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    res.result(http::status::method_not_allowed);
    res.set(http::field::allow, "GET, HEAD");
    res.body() = "only GET and HEAD\n";
  } else if (const std::string_view target = req.target(); target == "/healthz") {
    res.result(http::status::ok);
    res.body() = "ok\n";
  } else if (target == "/readyz") {
    // Readiness uses the steady clock, so a change of the system time cannot make a heartbeat look
    // stale. The metrics page needs Unix time instead, because token expiry is given in it.
    const Readiness r = ReadinessOf(stats.Read(), std::chrono::steady_clock::now(), settings.StaleAfter);
    res.result(r.Ready ? http::status::ok : http::status::service_unavailable);
    res.body() = r.Reason + "\n";
  } else if (target == "/metrics") {
    res.result(http::status::ok);
    res.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
    res.body() = MetricsPage(stats.Read(), unixNow(), settings.Build);
  } else {
    res.result(http::status::not_found);
    res.body() = "not found: try /healthz, /readyz or /metrics\n";
  }
  res.prepare_payload();
  // Cleared only after prepare_payload has set Content-Length, so a HEAD answer states the length
  // a GET would have had but carries no body.
  if (req.method() == http::verb::head) res.body().clear();
  return res;
}

asio::awaitable<void> serveClient(tcp::socket socket, const Stats& stats, ListenerSettings settings) {
  beast::tcp_stream stream(std::move(socket));
  // Kept across requests: a read may take in bytes of the next request, and a buffer made anew for
  // each turn would lose them.
  beast::flat_buffer buffer;
  for (;;) {
    // A Beast parser handles a single message, hence a new one for each request.
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxRequestHeader);
    parser.body_limit(kMaxRequestHeader);
    // The deadline covers the operations that follow it and does not renew itself, so it is set
    // again before the write. An idle keep-alive client is therefore dropped after 10 s too.
    stream.expires_after(kClientTimeout);
    auto [readErr, n] =
        co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    // A client that closed, a timeout, malformed input and a request over the limits all end here,
    // without a response.
    if (readErr) break;
    auto res = answer(parser.get(), stats, settings);
    stream.expires_after(kClientTimeout);
    auto [writeErr, w] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    if (writeErr || !res.keep_alive()) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace

struct Listener::Private {
  explicit Private(asio::any_io_executor ex) : acceptor(ex) {}
  tcp::acceptor acceptor;
};

util::Result<tcp::endpoint> ParseListenAddress(std::string_view value) {
  std::string_view host = "127.0.0.1";
  std::string_view port = value;
  // The last colon separates the port, so "[::1]:9464" splits into "[::1]" and "9464". Without a
  // colon the whole value is the port and the host stays 127.0.0.1.
  if (const auto colon = value.rfind(':'); colon != std::string_view::npos) {
    host = value.substr(0, colon);
    port = value.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host == "localhost") host = "127.0.0.1";
  }
  unsigned number = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  // The end check refuses trailing characters, as in "94x"; ec catches a value with no leading
  // digit or one too large for unsigned, and the last test catches 65536.
  if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || number > 65535) {
    return util::Error{fmt::format("the port of \"{}\" is not a number from 0 to 65535", value)};
  }
  boost::system::error_code addrErr;
  // Only literal addresses parse here; no name is looked up. An empty host, as in ":9464", fails
  // as well.
  const auto address = asio::ip::make_address(std::string(host), addrErr);
  if (addrErr) {
    return util::Error{fmt::format("\"{}\" is not an IP address (or localhost) followed by a port", value)};
  }
  return tcp::endpoint{address, static_cast<std::uint16_t>(number)};
}

util::Result<std::shared_ptr<Listener>> Listener::Start(asio::any_io_executor ex, const tcp::endpoint& at,
                                                        const Stats& stats, ListenerSettings settings) {
  auto p = std::make_shared<Private>(ex);
  boost::system::error_code ec;
  p->acceptor.open(at.protocol(), ec);
  // Has to come before bind to have an effect on it. Each step runs only if the ones before it
  // succeeded, so ec keeps the first failure for the message below.
  if (!ec) p->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) p->acceptor.bind(at, ec);
  if (!ec) p->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return util::Error{
        ec,
        fmt::format("cannot listen on {}: {}",
                    tcp::endpoint(at).address().to_string() + ":" + std::to_string(at.port()), ec.message())};
  }

  // Holds p by value, which keeps the acceptor alive for the loop, but stats by reference, which
  // is why Stats must outlive the tasks. Each client task gets its own copy of settings.
  auto accept = [p, &stats, settings]() -> asio::awaitable<void> {
    for (;;) {
      auto [err, socket] = co_await p->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (err) {
        // Closing the acceptor aborts the pending accept and ends the loop; other errors are taken
        // as passing.
        if (err == asio::error::operation_aborted || !p->acceptor.is_open()) co_return;
        // A client that went away before it was taken, or no descriptor left for now: try
        // again shortly rather than spin.
        asio::steady_timer pause(p->acceptor.get_executor(), std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      asio::co_spawn(
          p->acceptor.get_executor(), serveClient(std::move(socket), stats, settings),
          task::OnTaskEnd({"Error serving a health client %v; stack: %v", "health client", nullptr}));
    }
  };
  // The lambda itself is handed over, not the result of calling it: co_spawn then keeps the
  // closure, and with it the captures, alive while the coroutine runs.
  asio::co_spawn(ex, std::move(accept),
                 task::OnTaskEnd({"Error in the health listener %v; stack: %v", "health listener", nullptr}));
  return std::make_shared<Listener>(std::move(p));
}

tcp::endpoint Listener::LocalEndpoint() const {
  boost::system::error_code ec;
  // Gives the real port when Start was asked for port 0. On an error, such as after Close, the
  // result is a default endpoint.
  return p_->acceptor.local_endpoint(ec);
}

void Listener::Close() {
  boost::system::error_code ignored;
  // Stops new clients only; those already being served carry on in their own tasks. Closing twice
  // does no harm.
  p_->acceptor.close(ignored);
}

}  // namespace bridge::health
