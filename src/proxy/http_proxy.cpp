#include "proxy/http_proxy.hpp"

#include "conn/data_plane.hpp"
#include "proxy/connect.hpp"
#include "proxy/limits.hpp"
#include "proxy/listener.hpp"
#include "proxy/relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bridge::proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct HttpProxy::Settings {
  ProxyEnvironment env;
  HttpProxyTimings timings;
};

namespace {

using Settings = HttpProxy::Settings;

constexpr std::string_view kTunnelReached = "HTTP/1.1 200 OK\r\n\r\n";
constexpr std::string_view kTunnelFailed = "HTTP/1.1 404 Not Found\r\n\r\n";
constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kHeadTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kBadGateway =
    "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The body buffer of one client connection: taken when a message is relayed, given back while
// the connection waits for its next request.
using BodyBuffer = std::unique_ptr<char[]>;

bool upgradeRequested(const http::request<http::buffer_body>& head) {
  if (head.find(http::field::upgrade) == head.end()) return false;
  for (auto it = head.find(http::field::connection);
       it != head.end() && it->name() == http::field::connection; ++it) {
    for (auto token : http::token_list(it->value())) {
      if (beast::iequals(token, "upgrade")) return true;
    }
  }
  return false;
}

// Headers that describe one hop, never the message (RFC 9110 7.6.1, plus the common
// non-standard ones). The framing (Content-Length, Transfer-Encoding) stays: the serializer
// writes the body by it. keepUpgrade keeps a protocol upgrade the two ends agree on.
template <class Fields>
void removeHopByHop(Fields& fields, bool keepUpgrade = false) {
  std::vector<std::string> named;
  for (auto it = fields.find(http::field::connection);
       it != fields.end() && it->name() == http::field::connection; ++it) {
    for (auto token : http::token_list(it->value())) named.emplace_back(token);
  }
  for (const auto& name : named) {
    if (keepUpgrade && beast::iequals(name, "upgrade")) continue;
    fields.erase(name);
  }
  for (auto f : {http::field::connection, http::field::keep_alive, http::field::proxy_connection,
                 http::field::proxy_authenticate, http::field::proxy_authorization, http::field::te,
                 http::field::trailer, http::field::upgrade}) {
    if (keepUpgrade && f == http::field::upgrade) continue;
    fields.erase(f);
  }
  if (keepUpgrade) fields.set(http::field::connection, "Upgrade");
}

// Answers and ends the connection. The client may still be sending (a request body nobody
// read, bytes behind a CONNECT): closing with unread bytes would reset the connection and
// could destroy the answer on its way. So the sending side is closed first and the rest is
// read and dropped until the client ends too, for a bounded time.
asio::awaitable<void> answerAndClose(Socket& s, std::string_view text, const HttpProxyTimings& timings) {
  using namespace asio::experimental::awaitable_operators;
  auto [werr, wn] = co_await asio::async_write(s, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  if (!werr) {
    s.shutdown(Socket::shutdown_send, ignored);
    auto drain = [&s]() -> asio::awaitable<void> {
      std::array<char, 4096> sink{};
      for (;;) {
        auto [rerr, n] = co_await s.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        if (rerr) co_return;
      }
    };
    asio::steady_timer bound(s.get_executor(), timings.LingerAfterRefusal);
    co_await (drain() || bound.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
  s.close(ignored);
}

enum class HeadRead { Read, Ended, TooLarge, Bad, TimedOut };

HeadRead headReadFrom(const beast::error_code& ec) {
  if (!ec) return HeadRead::Read;
  if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset) {
    return HeadRead::Ended;
  }
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return HeadRead::TooLarge;
  return HeadRead::Bad;
}

// Reads a request head within the head's size and time bounds.
asio::awaitable<HeadRead> readRequestHead(Socket& client, beast::flat_buffer& buffer,
                                          http::request_parser<http::buffer_body>& req,
                                          const HttpProxyTimings& timings) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer bound(client.get_executor(), timings.RequestHead);
  auto read = co_await (http::async_read_header(client, buffer, req, asio::as_tuple(asio::use_awaitable)) ||
                        bound.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (read.index() == 1) co_return HeadRead::TimedOut;
  co_return headReadFrom(std::get<0>(std::get<0>(read)));
}

// Sends the parsed header (as the caller transformed it) and streams the body behind it,
// each piece passed on as soon as it was read, so that streamed answers (server-sent events,
// long polling, progressive pages) and request bodies flow at once. When the input breaks off
// mid-body, what arrived before is still passed on. Returns the first failure; reading and
// writing failures are not told apart, both end the client connection.
template <bool isRequest, class Input, class Output>
asio::awaitable<beast::error_code> relayMessage(Input& input, beast::flat_buffer& inputBuffer,
                                                http::parser<isRequest, http::buffer_body>& p, Output& output,
                                                BodyBuffer& buf) {
  http::serializer<isRequest, http::buffer_body> sr{p.get()};
  auto [herr, hn] = co_await http::async_write_header(output, sr, asio::as_tuple(asio::use_awaitable));
  if (herr) co_return herr;
  if (!buf) buf = std::make_unique_for_overwrite<char[]>(data_plane::kProxyBodyBuffer);
  do {
    beast::error_code failed;
    if (!p.is_done()) {
      // Beast sizes each socket read by the input buffer's free room, 512 bytes at the least:
      // a buffer shrunk while the connection idled would move the whole body in 512-byte reads.
      inputBuffer.reserve(
          std::min(inputBuffer.max_size(), inputBuffer.size() + data_plane::kProxyBodyBuffer));
      p.get().body().data = buf.get();
      p.get().body().size = data_plane::kProxyBodyBuffer;
      auto [rerr, rn] =
          co_await http::async_read_some(input, inputBuffer, p, asio::as_tuple(asio::use_awaitable));
      if (rerr && rerr != http::error::need_buffer) failed = rerr;
      p.get().body().size = data_plane::kProxyBodyBuffer - p.get().body().size;
      // A read may bring no body bytes (only a chunk header, say): an empty buffer would go out
      // as an empty chunk, which ends a chunked body. No data means "nothing yet".
      p.get().body().data = p.get().body().size > 0 ? buf.get() : nullptr;
      p.get().body().more = failed || !p.is_done();
      if (failed && p.get().body().size == 0) co_return failed;
    } else {
      p.get().body().data = nullptr;
      p.get().body().size = 0;
      p.get().body().more = false;
    }
    auto [werr, wn] = co_await http::async_write(output, sr, asio::as_tuple(asio::use_awaitable));
    if (werr && werr != http::error::need_buffer) co_return werr;
    if (failed) co_return failed;
  } while (!sr.is_done());
  co_return beast::error_code{};
}

struct Upstream {
  HostPort peer;  // the origin server or the upstream proxy
  Socket socket;
  beast::flat_buffer buffer;
};

std::string_view pending(const beast::flat_buffer& buffer) {
  const auto data = buffer.cdata();
  return {static_cast<const char*>(data.data()), data.size()};
}

// The answer to CONNECT: a direct tunnel, whatever the environment names.
asio::awaitable<void> tunnel(Socket client, beast::flat_buffer buffer, std::string target,
                             const HttpProxyTimings& timings) {
  auto where = ParseConnectTarget(target);
  std::optional<util::Result<Socket>> dialled;
  if (where) dialled.emplace(co_await ConnectTarget(client.get_executor(), where->host, where->port));
  if (!dialled || !*dialled) {
    co_await answerAndClose(client, kTunnelFailed, timings);
    co_return;
  }
  Socket& server = **dialled;
  auto [werr, wn] =
      co_await asio::async_write(client, asio::buffer(kTunnelReached), asio::as_tuple(asio::use_awaitable));
  if (werr) co_return;
  // Bytes the client sent right behind the CONNECT header belong to the tunnel.
  co_await Relay(client, server, pending(buffer));
}

// After a 101 the connection speaks the new protocol both ways. Bytes either side sent right
// behind its head belong to it.
asio::awaitable<void> upgraded(Socket& client, beast::flat_buffer& clientBuffer, Upstream& upstream) {
  const auto early = pending(upstream.buffer);
  if (!early.empty()) {
    auto [werr, wn] =
        co_await asio::async_write(client, asio::buffer(early), asio::as_tuple(asio::use_awaitable));
    if (werr) co_return;
  }
  co_await Relay(client, upstream.socket, pending(clientBuffer));
}

// A CONNECT of one of our own tunnels: the target dialled, then the tunnel's bytes relayed to it
// (those taken behind the CONNECT first).
asio::awaitable<void> connectTunnel(detail::TunnelLeg& leg, std::string_view target,
                                    const HttpProxyTimings& timings) {
  auto where = ParseConnectTarget(target);
  std::optional<util::Result<Socket>> dialled;
  if (where) dialled.emplace(co_await ConnectTarget(leg.Executor(), where->host, where->port));
  if (!dialled || !*dialled) {
    co_await leg.AnswerAndClose(kTunnelFailed, timings.LingerAfterRefusal);
    co_return;
  }
  const bool reached = co_await leg.Write(kTunnelReached);
  if (!reached) {
    co_await leg.Close();
    co_return;
  }
  co_await leg.RelayTo(std::move(**dialled));
}

// The two kinds of client that serveClient serves the same way: a connection accepted by the
// listener (closed with this object), and one of our own tunnels served in this process
// (ended by End once serveClient returns).
class SocketClient {
 public:
  explicit SocketClient(Socket s) : s_(std::move(s)) {}
  asio::any_io_executor Executor() { return s_.get_executor(); }
  Socket& Stream() { return s_; }
  asio::awaitable<HeadRead> ReadHead(beast::flat_buffer& buffer, http::request_parser<http::buffer_body>& req,
                                     const HttpProxyTimings& timings) {
    co_return co_await readRequestHead(s_, buffer, req, timings);
  }
  asio::awaitable<bool> Write(std::string_view bytes) {
    auto [ec, n] = co_await asio::async_write(s_, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }
  asio::awaitable<void> AnswerAndClose(std::string_view text, const HttpProxyTimings& timings) {
    co_await answerAndClose(s_, text, timings);
  }
  asio::awaitable<void> Tunnel(beast::flat_buffer& buffer, std::string target,
                               const HttpProxyTimings& timings) {
    co_await tunnel(std::move(s_), std::move(buffer), std::move(target), timings);
  }
  asio::awaitable<void> Upgraded(beast::flat_buffer& buffer, Upstream& upstream) {
    co_await upgraded(s_, buffer, upstream);
  }

 private:
  Socket s_;
};

class TunnelHttpClient {
 public:
  explicit TunnelHttpClient(detail::TunnelLeg& leg) : leg_(leg), stream_(leg) {}
  asio::any_io_executor Executor() { return leg_.Executor(); }
  detail::TunnelStream& Stream() { return stream_; }
  asio::awaitable<HeadRead> ReadHead(beast::flat_buffer& buffer, http::request_parser<http::buffer_body>& req,
                                     const HttpProxyTimings& timings) {
    beast::error_code ec;
    bool timedOut = false;
    {
      detail::TunnelLeg::Deadline deadline(leg_, timings.RequestHead);
      auto [err, n] =
          co_await http::async_read_header(stream_, buffer, req, asio::as_tuple(asio::use_awaitable));
      ec = err;
      timedOut = deadline.Passed();
    }
    if (timedOut) co_return HeadRead::TimedOut;
    co_return headReadFrom(ec);
  }
  asio::awaitable<bool> Write(std::string_view bytes) { co_return co_await leg_.Write(bytes); }
  asio::awaitable<void> AnswerAndClose(std::string_view text, const HttpProxyTimings& timings) {
    over_ = true;
    co_await leg_.AnswerAndClose(text, timings.LingerAfterRefusal);
  }
  asio::awaitable<void> Tunnel(beast::flat_buffer& buffer, std::string target,
                               const HttpProxyTimings& timings) {
    over_ = true;
    leg_.PutBack(pending(buffer));
    buffer = beast::flat_buffer();
    co_await connectTunnel(leg_, target, timings);
  }
  asio::awaitable<void> Upgraded(beast::flat_buffer& buffer, Upstream& upstream) {
    const bool written = co_await leg_.Write(pending(upstream.buffer));
    if (!written) co_return;
    over_ = true;
    leg_.PutBack(pending(buffer));
    buffer = beast::flat_buffer();
    co_await leg_.RelayTo(std::move(upstream.socket));
  }
  // What a socket client sees when the proxy closes its connection.
  asio::awaitable<void> End() {
    if (over_) co_return;
    over_ = true;
    co_await leg_.Close();
  }

 private:
  detail::TunnelLeg& leg_;
  detail::TunnelStream stream_;
  bool over_ = false;  // the leg was closed or handed to a relay
};

template <class Client>
asio::awaitable<void> serveClient(Client& client, const Settings& settings) {
  const ProxyEnvironment& env = settings.env;
  const HttpProxyTimings& timings = settings.timings;
  const auto ex = client.Executor();
  // Bounded beyond the head limit too: body bytes pass through it on their way.
  beast::flat_buffer clientBuffer(limits::kRequestHeadLimit + data_plane::kProxyBodyBuffer);
  std::optional<Upstream> upstream;
  BodyBuffer body;
  for (;;) {
    // An idle connection holds no buffers while it waits for its next request.
    body.reset();
    if (clientBuffer.size() == 0) clientBuffer.shrink_to_fit();
    if (upstream && upstream->buffer.size() == 0) upstream->buffer.shrink_to_fit();
    http::request_parser<http::buffer_body> req;
    req.header_limit(limits::kRequestHeadLimit);
    req.body_limit(boost::none);
    const HeadRead got = co_await client.ReadHead(clientBuffer, req, timings);
    switch (got) {
      case HeadRead::Read:
        break;
      case HeadRead::Ended:
      case HeadRead::TimedOut:
        co_return;
      case HeadRead::TooLarge:
        co_await client.AnswerAndClose(kHeadTooLarge, timings);
        co_return;
      case HeadRead::Bad:
        co_await client.AnswerAndClose(kBadRequest, timings);
        co_return;
    }
    auto& head = req.get();
    if (head.method() == http::verb::connect) {
      co_await client.Tunnel(clientBuffer, std::string(head.target()), timings);
      co_return;
    }

    auto url = boost::urls::parse_absolute_uri(head.target());
    if (!url || url->scheme_id() != boost::urls::scheme::http || url->host().empty()) {
      co_await client.AnswerAndClose(kBadRequest, timings);
      co_return;
    }
    HostPort origin;
    origin.host = url->host_type() == boost::urls::host_type::ipv6 ? url->host_ipv6_address().to_string()
                                                                   : std::string(url->host());
    origin.port = url->has_port() ? url->port_number() : 80;
    if (url->has_port() && origin.port == 0) {
      co_await client.AnswerAndClose(kBadRequest, timings);
      co_return;
    }
    auto viaProxy = UpstreamProxyFor(env, origin.host, origin.port);
    if (!viaProxy) {
      co_await client.AnswerAndClose(kBadGateway, timings);
      co_return;
    }
    const HostPort peer = *viaProxy ? **viaProxy : origin;

    const bool clientKeepAlive = head.keep_alive();
    const unsigned clientVersion = head.version();
    const bool headOnly = head.method() == http::verb::head;
    const bool upgrade = upgradeRequested(head);
    bool wantsContinue = false;
    for (auto it = head.find(http::field::expect); it != head.end() && it->name() == http::field::expect;
         ++it) {
      if (beast::iequals(it->value(), "100-continue")) wantsContinue = true;
    }
    removeHopByHop(head, upgrade);
    head.erase(http::field::expect);
    if (head.find(http::field::host) == head.end())
      head.set(http::field::host, std::string(url->encoded_host_and_port()));
    if (!*viaProxy) {
      std::string originForm(url->encoded_path());
      if (originForm.empty()) originForm = "/";
      if (url->has_query()) {
        originForm += '?';
        originForm += url->encoded_query();
      }
      head.target(originForm);
    }
    head.version(11);
    if (!upgrade) head.keep_alive(true);

    if (upstream && upstream->peer != peer) upstream.reset();
    if (!upstream) {
      auto dialled = co_await ConnectTarget(ex, peer.host, peer.port);
      if (!dialled) {
        co_await client.AnswerAndClose(kBadGateway, timings);
        co_return;
      }
      upstream.emplace(Upstream{peer, std::move(*dialled), {}});
    }
    // We read the body ourselves, so the client is told to send it; the origin never sees the
    // expectation.
    if (wantsContinue) {
      const bool told = co_await client.Write(kContinue);
      if (!told) co_return;
    }
    auto sent = co_await relayMessage<true>(client.Stream(), clientBuffer, req, upstream->socket, body);
    if (sent) {
      co_await client.AnswerAndClose(kBadGateway, timings);
      co_return;
    }

    std::optional<http::response_parser<http::buffer_body>> res;
    for (;;) {
      res.emplace();
      res->header_limit(limits::kAnswerHeadLimit);
      res->body_limit(boost::none);
      if (headOnly) res->skip(true);
      auto [rerr, rn] = co_await http::async_read_header(upstream->socket, upstream->buffer, *res,
                                                         asio::as_tuple(asio::use_awaitable));
      if (rerr) {
        co_await client.AnswerAndClose(kBadGateway, timings);
        co_return;
      }
      // Interim answers end at their header; the expectation was answered above.
      if (res->get().result_int() >= 200 || res->get().result_int() == 101) break;
    }
    auto& answer = res->get();
    if (answer.result_int() == 101) {
      if (!upgrade) co_return;  // a switch nobody asked for: the two ends would not agree
      removeHopByHop(answer, true);
      http::response_serializer<http::buffer_body> sr{answer};
      auto [werr, wn] =
          co_await http::async_write_header(client.Stream(), sr, asio::as_tuple(asio::use_awaitable));
      if (werr) co_return;
      co_await client.Upgraded(clientBuffer, *upstream);
      co_return;
    }
    const bool upstreamReusable = answer.keep_alive() && !res->need_eof() && !upgrade;
    bool keepClient = clientKeepAlive && !res->need_eof() && !upgrade;
    removeHopByHop(answer);
    if (clientVersion < 11 && answer.chunked()) {
      // An HTTP/1.0 client cannot read chunks: the body runs to the end of the connection.
      answer.chunked(false);
      keepClient = false;
    }
    answer.keep_alive(keepClient);
    auto relayed =
        co_await relayMessage<false>(upstream->socket, upstream->buffer, *res, client.Stream(), body);
    if (relayed || !keepClient) co_return;
    if (!upstreamReusable) upstream.reset();
  }
}

asio::awaitable<void> serveSocketClient(Socket s, std::shared_ptr<const Settings> settings) {
  SocketClient client(std::move(s));
  co_await serveClient(client, *settings);
}

// What a tunnel's first request asks the proxy for.
struct TunnelHead {
  enum class Next { Connect, Serve, Close } next = Next::Close;
  std::string target;        // of a CONNECT
  std::size_t headSize = 0;  // of a CONNECT, at the start of what the leg took
};

// Reads the head of a tunnel's first request within the head's bounds, consuming nothing. A
// coroutine of its own, so that the parser and its fields are gone while the tunnel lives on.
asio::awaitable<TunnelHead> readTunnelHead(detail::TunnelLeg& leg, const HttpProxyTimings& timings) {
  http::request_parser<http::empty_body> req;
  req.header_limit(limits::kRequestHeadLimit);
  req.eager(false);
  bool headRead = false;
  bool timedOut = false;
  std::size_t used = 0;
  {
    detail::TunnelLeg::Deadline deadline(leg, timings.RequestHead);
    for (;;) {
      const bool more = co_await leg.ReadMore();
      if (!more) break;
      // The parser takes a head only once it is whole, so each try sees all bytes so far.
      const auto taken = leg.Taken();
      beast::error_code ec;
      used = req.put(asio::buffer(taken.data(), taken.size()), ec);
      if (ec == http::error::need_more) continue;
      headRead = !ec && req.is_header_done();
      break;  // a head, or one the general parser refuses as well
    }
    timedOut = deadline.Passed();
  }
  TunnelHead head;
  if (timedOut || (!headRead && leg.Ended() && leg.AllTaken().empty())) {
    head.next = TunnelHead::Next::Close;
  } else if (!headRead || req.get().method() != http::verb::connect) {
    head.next = TunnelHead::Next::Serve;
  } else {
    head.next = TunnelHead::Next::Connect;
    head.target = std::string(req.get().target());
    head.headSize = used;
  }
  co_return head;
}

// A client that is one of our own tunnels. A CONNECT, the commonest request by far, takes a
// short way that holds no HTTP parser or buffer while the tunnel lives; anything else is served
// as a client of the listener would be, from the first byte.
asio::awaitable<void> serveTunnelClient(TunnelClient client, std::shared_ptr<const Settings> settings) {
  const auto ex = co_await asio::this_coro::executor;
  detail::TunnelLeg leg(client, ex);
  const TunnelHead head = co_await readTunnelHead(leg, settings->timings);
  switch (head.next) {
    case TunnelHead::Next::Close:
      co_await leg.Close();
      co_return;
    case TunnelHead::Next::Connect:
      leg.Consume(head.headSize);
      co_await connectTunnel(leg, head.target, settings->timings);
      co_return;
    case TunnelHead::Next::Serve:
      break;
  }
  TunnelHttpClient http(leg);
  co_await serveClient(http, *settings);
  co_await http.End();
}

}  // namespace

HttpProxy::HttpProxy(asio::any_io_executor ex, HttpProxyTimings timings)
    : HttpProxy(std::move(ex),
                std::make_shared<const Settings>(Settings{ProxyEnvironment::FromProcess(), timings})) {}

HttpProxy::HttpProxy(asio::any_io_executor ex, std::shared_ptr<const Settings> settings)
    : LoopbackListener(
          std::move(ex), [settings](Socket s) { return serveSocketClient(std::move(s), settings); },
          "HTTP proxy client"),
      settings_(std::move(settings)) {}

asio::awaitable<void> HttpProxy::serveTunnel(TunnelClient client) {
  co_await serveTunnelClient(std::move(client), settings_);
}

}  // namespace bridge::proxy
