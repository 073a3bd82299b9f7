/*
 * Runs an accept loop and one coroutine per connection on the given executor, and holds the client
 * side of a proxy exchange. The server's coroutines share one State through shared_ptr, so they
 * can outlive the WebServer object that started them. A session loops over reading a head,
 * recording it, dropping any body and answering, until the client leaves or the connection is not
 * to be kept alive.
 */
#include "support/web_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace bridge::testsupport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct WebServer::State {
  State(const asio::any_io_executor& ex, std::string p)
      : acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        port(acceptor.local_endpoint().port()),
        page(std::move(p)) {}

  // Bound and listening once constructed, so clients can connect before the accept loop first
  // runs. It comes before port, which is read from it.
  tcp::acceptor acceptor;
  const std::uint16_t port;
  const std::string page;
  // Guards heads and connections, which the server writes while tests may read them from another
  // thread. port and page never change and need no lock.
  mutable std::mutex mu;
  std::vector<std::string> heads;
  int connections = 0;
};

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The value of a header in a lower-cased head, empty when absent.
std::string headerValue(const std::string& lowerHead, const std::string& name) {
  // The leading line break and the colon make this match a whole header name at the start of a
  // line, not the tail of a longer name. Together they add the 3 characters skipped below.
  auto at = lowerHead.find("\r\n" + name + ":");
  if (at == std::string::npos) return {};
  at += name.size() + 3;
  auto end = lowerHead.find("\r\n", at);
  // The caller cuts the final blank line off, so the last header has no line break after it; end
  // is then npos and substr takes the rest.
  std::string v = lowerHead.substr(at, end - at);
  v.erase(0, v.find_first_not_of(" \t"));
  v.erase(v.find_last_not_of(" \t") + 1);
  return v;
}

asio::awaitable<void> session(tcp::socket socket, std::shared_ptr<WebServer::State> state) {
  std::string buffer;
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n",
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // n counts up to and including the blank line, but buffer may hold more than that. For "GET /
    // HTTP/1.1" with no headers n is 18 and head keeps 14 characters; what follows stays in buffer
    // for the body or the next request.
    std::string head = buffer.substr(0, n - 4);
    buffer.erase(0, n);
    {
      std::lock_guard lock(state->mu);
      state->heads.push_back(head);
    }
    const std::string lowerHead = lower(head);
    // A request body is read and dropped, so the next request starts where it should.
    const std::string length = headerValue(lowerHead, "content-length");
    if (!length.empty()) {
      const std::size_t want = std::stoul(length);
      // Part of the body may have come in with the head: with a length of 10 and 4 bytes buffered,
      // only 6 more are read, then all 10 are erased.
      if (buffer.size() < want) {
        auto [rerr, m] = co_await asio::async_read(socket, asio::dynamic_buffer(buffer),
                                                   asio::transfer_exactly(want - buffer.size()),
                                                   asio::as_tuple(asio::use_awaitable));
        if (rerr) co_return;
      }
      buffer.erase(0, want);
    }
    const bool http10 = lowerHead.substr(0, lowerHead.find("\r\n")).ends_with(" http/1.0");
    const std::string connection = headerValue(lowerHead, "connection");
    // HTTP/1.0 closes unless asked to keep the connection, HTTP/1.1 keeps it unless asked to
    // close.
    const bool keep = http10 ? connection == "keep-alive" : connection != "close";
    const bool get = head.starts_with("GET ");
    const bool headMethod = head.starts_with("HEAD ");
    std::string reply;
    if (get || headMethod) {
      reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
              std::to_string(state->page.size()) + "\r\n";
    } else {
      reply = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n";
    }
    // Also adds the blank line that ends the headers. A HEAD answer stops there, though its
    // Content-Length still gives the page's size.
    reply += keep ? "\r\n" : "Connection: close\r\n\r\n";
    if (get) reply += state->page;
    auto [werr, w] =
        co_await asio::async_write(socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    if (werr || !keep) co_return;
  }
}

asio::awaitable<void> serve(std::shared_ptr<WebServer::State> state) {
  for (;;) {
    auto [ec, socket] = co_await state->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    {
      std::lock_guard lock(state->mu);
      ++state->connections;
    }
    // Sessions run on their own, so a slow client does not hold up the next accept. Closing the
    // acceptor does not end them.
    asio::co_spawn(state->acceptor.get_executor(), session(std::move(socket), state), asio::detached);
  }
}

}  // namespace

WebServer::WebServer(const asio::any_io_executor& ex, std::string page)
    : state_(std::make_shared<State>(ex, std::move(page))) {
  asio::co_spawn(ex, serve(state_), asio::detached);
}

WebServer::~WebServer() {
  // Closing ends the accept loop; its coroutine holds the state until then.
  asio::post(state_->acceptor.get_executor(), [s = state_] {
    boost::system::error_code ignored;
    s->acceptor.close(ignored);
  });
}

std::uint16_t WebServer::Port() const { return state_->port; }

std::string WebServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(Port()) + path;
}

const std::string& WebServer::Page() const { return state_->page; }

std::vector<std::string> WebServer::RequestHeads() const {
  std::lock_guard lock(state_->mu);
  return state_->heads;
}

int WebServer::Connections() const {
  std::lock_guard lock(state_->mu);
  return state_->connections;
}

std::string ProxyGetRequest(const WebServer& web) {
  return "GET " + web.Url("/") + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(web.Port()) +
         "\r\nConnection: close\r\n\r\n";
}

asio::awaitable<ProxyExchange> FetchThroughProxy(std::uint16_t port, std::string request,
                                                 std::string answerEnd) {
  tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
  co_await asio::async_write(s, asio::buffer(request), asio::use_awaitable);
  ProxyExchange x;
  auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(x.Answer), answerEnd,
                                                 asio::as_tuple(asio::use_awaitable));
  // The answer never reached answerEnd: what did arrive is returned, with Trailing empty and
  // EndedByProxy false. Connect and write failures throw instead.
  if (ec) co_return x;
  // The read may go past answerEnd: if 120 bytes arrived and the match ends at 100, the last 20
  // move to Trailing.
  x.Trailing = x.Answer.substr(n);
  x.Answer.resize(n);
  // Ends only our sending side, so the proxy sees end of input while its remaining bytes can still
  // be read.
  s.shutdown(tcp::socket::shutdown_send);
  auto [end, more] =
      co_await asio::async_read(s, asio::dynamic_buffer(x.Trailing), asio::as_tuple(asio::use_awaitable));
  (void)more;
  // The read above has no size to reach, so it normally finishes with an error; eof is the orderly
  // end, while a reset leaves this false.
  x.EndedByProxy = end == asio::error::eof;
  co_return x;
}

}  // namespace bridge::testsupport
