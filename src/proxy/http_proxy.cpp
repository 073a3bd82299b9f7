#include "proxy/http_proxy.hpp"

#include "proxy/listener.hpp"
#include "proxy/relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace bridge::proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kBodyBufferSize = 16 * 1024;
constexpr std::uint32_t kHeaderLimit = 1024 * 1024;  // what a default HTTP server takes

constexpr std::string_view kTunnelReached = "HTTP/1.1 200 OK\r\n\r\n";
constexpr std::string_view kTunnelFailed = "HTTP/1.1 404 Not Found\r\n\r\n";
constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kBadGateway =
    "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Headers that describe one hop, never the message (RFC 9110 7.6.1, plus the common
// non-standard ones). The framing (Content-Length, Transfer-Encoding) stays: the serializer
// writes the body by it.
template <class Fields>
void removeHopByHop(Fields& fields) {
  std::vector<std::string> named;
  for (auto it = fields.find(http::field::connection);
       it != fields.end() && it->name() == http::field::connection; ++it) {
    for (auto token : http::token_list(it->value())) named.emplace_back(token);
  }
  for (const auto& name : named) fields.erase(name);
  for (auto f : {http::field::connection, http::field::keep_alive, http::field::proxy_connection,
                 http::field::proxy_authenticate, http::field::proxy_authorization, http::field::te,
                 http::field::trailer, http::field::upgrade}) {
    fields.erase(f);
  }
}

// Resolves host with the system resolver and connects to the first address that answers.
asio::awaitable<util::Result<Socket>> dial(const asio::any_io_executor& ex, const HostPort& target) {
  tcp::resolver resolver(ex);
  auto [rerr, results] = co_await resolver.async_resolve(target.host, std::to_string(target.port),
                                                         asio::as_tuple(asio::use_awaitable));
  if (rerr) co_return util::Error{rerr};
  Socket socket(ex);
  auto [cerr, endpoint] = co_await asio::async_connect(socket, results, asio::as_tuple(asio::use_awaitable));
  if (cerr) co_return util::Error{cerr};
  SetNoDelay(socket);
  co_return std::move(socket);
}

asio::awaitable<void> writeText(Socket& s, std::string_view text) {
  co_await asio::async_write(s, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
}

// Sends the parsed header (as the caller transformed it) and streams the body behind it
// through buf. Returns the first failure; reading and writing failures are not told apart,
// both end the client connection.
template <bool isRequest>
asio::awaitable<beast::error_code> relayMessage(Socket& input, beast::flat_buffer& inputBuffer,
                                                http::parser<isRequest, http::buffer_body>& p, Socket& output,
                                                std::array<char, kBodyBufferSize>& buf) {
  http::serializer<isRequest, http::buffer_body> sr{p.get()};
  auto [herr, hn] = co_await http::async_write_header(output, sr, asio::as_tuple(asio::use_awaitable));
  if (herr) co_return herr;
  do {
    if (!p.is_done()) {
      p.get().body().data = buf.data();
      p.get().body().size = buf.size();
      auto [rerr, rn] = co_await http::async_read(input, inputBuffer, p, asio::as_tuple(asio::use_awaitable));
      if (rerr && rerr != http::error::need_buffer) co_return rerr;
      p.get().body().size = buf.size() - p.get().body().size;
      p.get().body().data = buf.data();
      p.get().body().more = !p.is_done();
    } else {
      p.get().body().data = nullptr;
      p.get().body().size = 0;
      p.get().body().more = false;
    }
    auto [werr, wn] = co_await http::async_write(output, sr, asio::as_tuple(asio::use_awaitable));
    if (werr && werr != http::error::need_buffer) co_return werr;
  } while (!sr.is_done());
  co_return beast::error_code{};
}

struct Upstream {
  HostPort peer;  // the origin server or the upstream proxy
  Socket socket;
  beast::flat_buffer buffer;
};

// The answer to CONNECT: a direct tunnel, whatever the environment names.
asio::awaitable<void> tunnel(Socket client, beast::flat_buffer buffer, std::string target) {
  auto where = ParseConnectTarget(target);
  std::optional<util::Result<Socket>> dialled;
  if (where) dialled.emplace(co_await dial(client.get_executor(), *where));
  if (!dialled || !*dialled) {
    co_await writeText(client, kTunnelFailed);
    co_return;  // the client socket closes here
  }
  Socket& server = **dialled;
  auto [werr, wn] =
      co_await asio::async_write(client, asio::buffer(kTunnelReached), asio::as_tuple(asio::use_awaitable));
  if (werr) co_return;
  // Bytes the client sent right behind the CONNECT header belong to the tunnel.
  const auto pending = buffer.cdata();
  co_await Relay(client, server, std::string_view(static_cast<const char*>(pending.data()), pending.size()));
}

asio::awaitable<void> serveClient(Socket client, std::shared_ptr<const ProxyEnvironment> env) {
  const auto ex = client.get_executor();
  beast::flat_buffer clientBuffer;
  std::optional<Upstream> upstream;
  std::array<char, kBodyBufferSize> body{};
  for (;;) {
    http::request_parser<http::buffer_body> req;
    req.header_limit(kHeaderLimit);
    req.body_limit(boost::none);
    auto [ec, n] =
        co_await http::async_read_header(client, clientBuffer, req, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec != http::error::end_of_stream && ec != asio::error::eof && ec != asio::error::connection_reset) {
        co_await writeText(client, kBadRequest);
      }
      co_return;
    }
    auto& head = req.get();
    if (head.method() == http::verb::connect) {
      co_await tunnel(std::move(client), std::move(clientBuffer), std::string(head.target()));
      co_return;
    }

    auto url = boost::urls::parse_absolute_uri(head.target());
    if (!url || url->scheme_id() != boost::urls::scheme::http || url->host().empty()) {
      co_await writeText(client, kBadRequest);
      co_return;
    }
    HostPort origin;
    origin.host = url->host_type() == boost::urls::host_type::ipv6 ? url->host_ipv6_address().to_string()
                                                                   : std::string(url->host());
    origin.port = url->has_port() ? url->port_number() : 80;
    if (url->has_port() && origin.port == 0) {
      co_await writeText(client, kBadRequest);
      co_return;
    }
    auto viaProxy = UpstreamProxyFor(*env, origin.host, origin.port);
    if (!viaProxy) {
      co_await writeText(client, kBadGateway);
      co_return;
    }
    const HostPort peer = *viaProxy ? **viaProxy : origin;

    const bool clientKeepAlive = head.keep_alive();
    const unsigned clientVersion = head.version();
    const bool headOnly = head.method() == http::verb::head;
    bool wantsContinue = false;
    for (auto it = head.find(http::field::expect); it != head.end() && it->name() == http::field::expect;
         ++it) {
      if (beast::iequals(it->value(), "100-continue")) wantsContinue = true;
    }
    removeHopByHop(head);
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
    head.keep_alive(true);

    if (upstream && upstream->peer != peer) upstream.reset();
    if (!upstream) {
      auto dialled = co_await dial(ex, peer);
      if (!dialled) {
        co_await writeText(client, kBadGateway);
        co_return;
      }
      upstream.emplace(Upstream{peer, std::move(*dialled), {}});
    }
    // We read the body ourselves, so the client is told to send it; the origin never sees the
    // expectation.
    if (wantsContinue) {
      auto [cerr, cn] =
          co_await asio::async_write(client, asio::buffer(kContinue), asio::as_tuple(asio::use_awaitable));
      if (cerr) co_return;
    }
    auto sent = co_await relayMessage<true>(client, clientBuffer, req, upstream->socket, body);
    if (sent) {
      co_await writeText(client, kBadGateway);
      co_return;
    }

    std::optional<http::response_parser<http::buffer_body>> res;
    for (;;) {
      res.emplace();
      res->header_limit(kHeaderLimit);
      res->body_limit(boost::none);
      if (headOnly) res->skip(true);
      auto [rerr, rn] = co_await http::async_read_header(upstream->socket, upstream->buffer, *res,
                                                         asio::as_tuple(asio::use_awaitable));
      if (rerr) {
        co_await writeText(client, kBadGateway);
        co_return;
      }
      // Interim answers end at their header; the expectation was answered above.
      if (res->get().result_int() >= 200 || res->get().result_int() == 101) break;
    }
    auto& answer = res->get();
    const bool upstreamReusable = answer.keep_alive() && !res->need_eof();
    bool keepClient = clientKeepAlive && !res->need_eof() && answer.result_int() != 101;
    removeHopByHop(answer);
    if (clientVersion < 11 && answer.chunked()) {
      // An HTTP/1.0 client cannot read chunks: the body runs to the end of the connection.
      answer.chunked(false);
      keepClient = false;
    }
    answer.keep_alive(keepClient);
    auto relayed = co_await relayMessage<false>(upstream->socket, upstream->buffer, *res, client, body);
    if (relayed || !keepClient) co_return;
    if (!upstreamReusable) upstream.reset();
  }
}

}  // namespace

HttpProxy::HttpProxy(asio::any_io_executor ex)
    : LoopbackListener(
          std::move(ex),
          [env = std::make_shared<const ProxyEnvironment>(ProxyEnvironment::FromProcess())](Socket s) {
            return serveClient(std::move(s), env);
          },
          "HTTP proxy client") {}

}  // namespace bridge::proxy
