/*
 * Turns loopback TCP connections into tunnel streams and copies bytes both ways. The accept loop
 * starts one carry coroutine per socket, which picks a proxy connection, opens a tunnel on it,
 * then runs upstream and downstream side by side on that socket until both have ended. A failure
 * before the tunnel is open is answered with a 502 instead. The accept loop and each carry hold
 * the shared State, so it outlives the TunnelEntry for as long as they run.
 */
#include "tunnel_entry.hpp"

#include "http2/stream.hpp"
#include "task/task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <vector>

namespace bridge::tools {

namespace asio = boost::asio;
using asio::ip::tcp;
using testsupport::ControlSession;
using testsupport::ProxySession;

// Counters and acceptor are used without a lock, so the coroutines and the callers of the getters
// must not run at the same time on different threads.
struct TunnelEntry::State {
  State(asio::io_context& io, testsupport::LoopbackBridgeServer& s, TunnelEntryOptions o)
      : server(s), options(std::move(o)), acceptor(io) {}

  void log(const std::string& line) const {
    if (options.Log) options.Log(line);
  }

  testsupport::LoopbackBridgeServer& server;
  TunnelEntryOptions options;
  tcp::acceptor acceptor;
  // Kept apart from the acceptor, so Port() still answers without asking the socket.
  std::uint16_t port = 0;
  // Gives each tunnel its id for the log. It runs ahead of opened + refused while connections are
  // still waiting for a tunnel.
  int accepted = 0;
  int opened = 0;
  int refused = 0;
};

namespace {

// 32768 bytes. Each direction has its own buffer, so an open tunnel holds 64 KiB here.
constexpr std::size_t kChunk = 32 << 10;

std::shared_ptr<ProxySession> newestLiveProxy(const testsupport::LoopbackBridgeServer& server) {
  const auto& proxies = server.Proxies();
  for (auto it = proxies.rbegin(); it != proxies.rend(); ++it) {
    if (!(*it)->Ended()) return *it;
  }
  return nullptr;
}

// A control connection that has not been upgraded yet is passed over, even when it is the newest.
std::shared_ptr<ControlSession> newestLiveControl(const testsupport::LoopbackBridgeServer& server) {
  const auto& controls = server.Controls();
  for (auto it = controls.rbegin(); it != controls.rend(); ++it) {
    if ((*it)->Upgraded() && !(*it)->Ended()) return *it;
  }
  return nullptr;
}

// The proxy connection a new tunnel goes on: the newest one still open, or a fresh one asked
// for on the newest control connection.
asio::awaitable<util::Result<std::shared_ptr<ProxySession>>> proxyFor(
    std::shared_ptr<TunnelEntry::State> st) {
  auto& server = st->server;
  if (auto proxy = newestLiveProxy(server)) co_return proxy;
  std::function<bool()> controlUp = [&server] { return newestLiveControl(server) != nullptr; };
  auto waited = co_await testsupport::WaitFor(std::move(controlUp), st->options.ClientWait,
                                              "a bridge client's control connection");
  if (!waited) co_return util::Error{"no bridge client connected: " + waited.Text()};
  auto control = newestLiveControl(server);
  // Taken before ReqProxy is sent, because the new connection may register while this coroutine is
  // suspended. With 2 proxies on the list, ended ones included, next is 2: the index the fresh one
  // will get.
  const std::size_t next = server.Proxies().size();
  st->log("no proxy connection open: ReqProxy to client " + control->Auth().ClientId);
  auto sent = co_await control->SendReqProxy();
  if (sent) co_return util::Error{"ReqProxy failed: " + sent.Text()};
  co_return co_await server.WaitForProxy(next, st->options.ClientWait);
}

asio::awaitable<void> refuse(tcp::socket& socket, const std::string& why, testsupport::WaitDuration linger) {
  const std::string text = "bridge simulator: " + why + "\n";
  // The length counts the prefix and the newline too: for the reason "timeout" it is 18 + 7 + 1 =
  // 26.
  const std::string answer = "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: " +
                             std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
  co_await asio::async_write(socket, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  // Closing with the request still unread would reset the connection and could take the
  // answer with it: read on until the peer is done with it, for a while at most.
  asio::steady_timer limit(socket.get_executor(), linger);
  // Closing the socket makes the pending read below fail, which ends the loop when the peer
  // neither sends nor closes. A cancelled wait arrives with ec set and leaves the socket alone.
  limit.async_wait([&socket](boost::system::error_code ec) {
    boost::system::error_code ignored;
    if (!ec) socket.close(ignored);
  });
  std::vector<char> sink(4096);
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  limit.cancel();
}

// TCP peer to request body. Its end of stream ends the body; a failed read aborts the stream.
asio::awaitable<void> upstream(tcp::socket& socket, std::shared_ptr<http2::Http2BodyWriter> body,
                               std::shared_ptr<std::uint64_t> count) {
  std::vector<char> buf(kChunk);
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) {
      // Only the request body ends here; the socket stays open because downstream may still be
      // writing the answer to it.
      body->Finish();
      co_return;
    }
    // Also reached when downstream closes the socket: the read pending here is aborted, so this
    // side ends as well.
    if (ec) {
      body->Reset(http2::kHttp2Cancel);
      co_return;
    }
    auto wrote = co_await body->Write(asio::buffer(buf.data(), n));
    if (!wrote) break;
    // The peer may send nothing more until these bytes are answered, so they must not wait for a
    // fuller buffer.
    co_await body->Flush();
    *count += n;
  }
  // The stream is gone: nothing more can go up, and what comes down ends on its own.
  boost::system::error_code ignored;
  // Receive side only: a full close would cut off downstream, which shares the socket.
  socket.shutdown(tcp::socket::shutdown_receive, ignored);
}

// Answer body to the TCP peer. Its end shuts down our sending side; a broken stream or a
// peer that stopped reading ends the whole connection.
asio::awaitable<void> downstream(tcp::socket& socket, std::shared_ptr<http2::Http2BodyReader> body,
                                 std::shared_ptr<std::uint64_t> count, std::shared_ptr<std::string> end) {
  std::vector<char> buf(kChunk);
  boost::system::error_code ignored;
  for (;;) {
    auto n = co_await body->Read(asio::buffer(buf));
    if (!n) {
      // After a clean end the peer may still send, so upstream carries on until the peer closes
      // its side.
      if (util::IsEof(n.error())) {
        socket.shutdown(tcp::socket::shutdown_send, ignored);
      } else {
        *end = n.error().Text();
        socket.close(ignored);
      }
      co_return;
    }
    auto [ec, wrote] =
        co_await asio::async_write(socket, asio::buffer(buf.data(), *n), asio::as_tuple(asio::use_awaitable));
    // Bytes of a write that failed partway are not counted.
    if (ec) {
      *end = ec.message();
      body->Close();
      socket.close(ignored);
      co_return;
    }
    *count += wrote;
  }
}

asio::awaitable<void> carry(std::shared_ptr<TunnelEntry::State> st, tcp::socket socket, int id) {
  boost::system::error_code ec;
  // Read up front, since the address can no longer be asked for once the socket is closed. A peer
  // already gone is logged as "?:?".
  const auto peer = socket.remote_endpoint(ec);
  const std::string name = "tunnel " + std::to_string(id) + " (" + (ec ? "?" : peer.address().to_string()) +
                           ":" + (ec ? "?" : std::to_string(peer.port())) + ")";
  auto proxy = co_await proxyFor(st);
  if (!proxy) {
    ++st->refused;
    st->log(name + " refused: " + proxy.error().Text());
    co_await refuse(socket, proxy.error().Text(), st->options.ClientWait);
    co_return;
  }
  // Gets a full ClientWait of its own, whatever proxyFor has already used up. A failure here is
  // final for this connection: no other proxy is tried.
  auto tunnel = co_await (*proxy)->OpenTunnel(st->options.ClientWait);
  if (!tunnel) {
    ++st->refused;
    st->log(name + " refused: " + tunnel.error().Text());
    co_await refuse(socket, tunnel.error().Text(), st->options.ClientWait);
    co_return;
  }
  ++st->opened;
  st->log(name + " opened: stream " + std::to_string(tunnel->StreamId()) +
          " on the proxy connection of client " + (*proxy)->RegProxy().ClientId);
  auto up = std::make_shared<std::uint64_t>(0);
  auto down = std::make_shared<std::uint64_t>(0);
  // Stays empty after a clean end; only downstream writes a reason into it.
  auto end = std::make_shared<std::string>();
  using namespace asio::experimental::awaitable_operators;
  // Waits for both directions. They borrow the socket by reference, so it has to live in this
  // frame until the two are done.
  co_await (upstream(socket, tunnel->RequestBody, up) && downstream(socket, tunnel->ResponseBody, down, end));
  st->log(name + " closed: " + std::to_string(*up) + " bytes up, " + std::to_string(*down) + " bytes down" +
          (end->empty() ? "" : " (" + *end + ")"));
}

asio::awaitable<void> acceptLoop(std::shared_ptr<TunnelEntry::State> st) {
  for (;;) {
    auto [ec, socket] = co_await st->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    // The is_open check covers a close that does not show up as an aborted accept, such as one
    // made before this coroutine first ran.
    if (ec == asio::error::operation_aborted || !st->acceptor.is_open()) co_return;
    if (ec) continue;
    const int id = ++st->accepted;
    // Spawned rather than awaited, so a slow tunnel does not hold up the next accept.
    asio::co_spawn(
        st->acceptor.get_executor(), carry(st, std::move(socket), id),
        task::OnTaskEnd({"tunnel entry connection failed: %v; stack: %v", "TunnelEntry::carry", nullptr}));
  }
}

}  // namespace

// Bind and listen come before the spawn: if one throws, no coroutine is left behind, and peers can
// connect before the io_context runs.
TunnelEntry::TunnelEntry(asio::io_context& io, testsupport::LoopbackBridgeServer& server,
                         TunnelEntryOptions options)
    : state_(std::make_shared<State>(io, server, std::move(options))) {
  const tcp::endpoint at(asio::ip::address_v4::loopback(), state_->options.Port);
  state_->acceptor.open(at.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(at);
  state_->acceptor.listen();
  // With Port 0 the real number exists only after bind, so it is read back from the socket.
  state_->port = state_->acceptor.local_endpoint().port();
  asio::co_spawn(
      io, acceptLoop(state_),
      task::OnTaskEnd({"tunnel entry stopped accepting: %v; stack: %v", "TunnelEntry::acceptLoop", nullptr}));
}

// Closing the acceptor aborts the pending accept, but the loop returns only when the io_context
// next runs.
TunnelEntry::~TunnelEntry() {
  boost::system::error_code ignored;
  state_->acceptor.close(ignored);
}

std::uint16_t TunnelEntry::Port() const { return state_->port; }

std::string TunnelEntry::Address() const { return "127.0.0.1:" + std::to_string(Port()); }

int TunnelEntry::Opened() const { return state_->opened; }

int TunnelEntry::Refused() const { return state_->refused; }

}  // namespace bridge::tools
