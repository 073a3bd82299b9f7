/*
 * Runs a bridge server on loopback inside a test's io_context, so that a client can be driven
 * through log-in, control messages and tunnels. Accepted connections pass the TLS handshake, and
 * their first frame decides the rest: Auth makes a ControlSession, RegProxy a ProxySession, and
 * anything else is noted as rejected. Both kinds then act as the HTTP/2 client, opening tunnels
 * towards the peer. Options, session lists and counters sit in one Shared object without locks, so
 * the coroutines and the test's calls must not run at the same time. Waiting calls poll that
 * state, and a session keeps the first reason it ended.
 */
#include "support/bridge_server.hpp"
#include "support/bridge_server_coalesce.hpp"

#include "http2/message_conn.hpp"
#include "http2/polling/pool.hpp"
#include "http2/polling/transport.hpp"
#include "log/logger.hpp"
#include "msg/frame.hpp"
#include "support/tls_server_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <exception>
#include <tuple>

namespace bridge::testsupport {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kHandshakeLimit = 10s;
constexpr std::string_view kJwtKey = "loopback-bridge-server test key";

// EVP_EncodeBlock writes padded base64 and a closing NUL, which is what the extra byte is for.
// Four input bytes give 4 * (6 / 3) + 1 = 9 bytes of room and n = 8; cutting to n drops the NUL,
// and removing the two '=' leaves 6 characters. Empty input gives an empty string.
std::string base64Url(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  // The URL alphabet differs from plain base64 in these two characters only.
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::string jsonString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test for control
    // characters without this cast.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      static const char hex[] = "0123456789abcdef";
      out += "\\u00";
      out += hex[u >> 4];
      out += hex[u & 0xf];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Runs work until it finishes or the time is up; on time-out the work is cancelled and
// awaited, so nothing it refers to is used after this returns.
// co_spawn needs a default-constructible result.
template <class T>
asio::awaitable<std::optional<util::Result<T>>> asOptional(asio::awaitable<util::Result<T>> work) {
  co_return co_await std::move(work);
}

template <class T>
asio::awaitable<util::Result<T>> bounded(asio::awaitable<util::Result<T>> work, WaitDuration timeout,
                                         std::string what) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, timeout);
  // wait_for_one cancels the slower of the two, and the group completes only when both have ended.
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, asOptional(std::move(work)), asio::deferred), timer.async_wait(asio::deferred));
  auto [order, failure, result, timerErr] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timerErr;
  // order[0] is the index of whichever finished first: 0 for the work, 1 for the timer. Work that
  // finishes after the timer has its result dropped and still counts as timed out.
  if (order[0] == 0) {
    // An exception thrown inside the work arrives here as a value. It has to be checked before the
    // optional is read, which is empty in that case.
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*result);
  }
  co_return util::Error{"timed out waiting for " + what};
}

}  // namespace

// Builds header.payload.signature, signed with HMAC-SHA256 under the fixed test key. The time goes
// in as given, so a past one makes an expired token. Client "c1" with time 100 gives the payload
// {"clientid":"c1","exp":100}.
std::string MakeTestJwt(std::int64_t expUnixSeconds, std::string_view clientId) {
  const std::string header = base64Url(R"({"alg":"HS256","typ":"JWT"})");
  const std::string payload =
      base64Url("{\"clientid\":" + jsonString(clientId) + ",\"exp\":" + std::to_string(expUnixSeconds) + "}");
  // The signature covers the encoded text with its dot, so both parts must be encoded before the
  // HMAC is taken.
  const std::string signingInput = header + "." + payload;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  HMAC(EVP_sha256(), kJwtKey.data(), static_cast<int>(kJwtKey.size()),
       reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size(), mac, &macLen);
  return signingInput + "." + base64Url(std::string_view(reinterpret_cast<const char*>(mac), macLen));
}

// The stream is taken by reference, so the caller must keep it alive until this has been awaited
// to its end.
asio::awaitable<util::Result<http2::Http2Response>> AwaitResponse(http2::Http2ClientStream& s,
                                                                  WaitDuration timeout) {
  co_return co_await bounded(s.Response(), timeout, "the response headers");
}

namespace {
// Collects the body until end of file, which is the successful outcome. Any other read error is
// returned in place of the text gathered so far.
asio::awaitable<util::Result<std::string>> readAll(std::shared_ptr<http2::Http2BodyReader> body) {
  std::string all;
  std::vector<char> buf(16 << 10);
  for (;;) {
    auto n = co_await body->Read(asio::buffer(buf));
    if (!n) {
      if (util::IsEof(n.error())) co_return all;
      co_return n.error();
    }
    all.append(buf.data(), *n);
  }
}
}  // namespace

// The limit covers the whole body, not each read, so a peer that trickles bytes still runs out of
// time.
asio::awaitable<util::Result<std::string>> ReadBody(std::shared_ptr<http2::Http2BodyReader> body,
                                                    WaitDuration timeout) {
  co_return co_await bounded(readAll(std::move(body)), timeout, "the end of a body");
}

// ---- ServerConn ----

// The server end of an accepted TLS connection as a Conn, so the framing reads and writes it
// and the polling role's pool runs its HTTP/2 client on it. Deadlines are not kept: a test's
// time bound ends a stalled peer instead.
class ServerConn final : public conn::Conn {
 public:
  ServerConn(tcp::socket socket, ssl::context& ctx, std::string id, bool logging)
      : ex_(socket.get_executor()),
        tls_(std::make_shared<TlsServerStream>(std::move(socket), ctx)),
        id_(std::move(id)),
        logger_(std::make_shared<log::BridgeLogger>(logging ? log::ConnectionLogger("bridge-server", id_)
                                                            : log::BridgeLogger())) {}

  asio::awaitable<util::Error> Handshake() {
    // Held for the whole coroutine, so the connection outlives the wait even if its other owners
    // let go. The object must therefore be owned by a shared_ptr before this is called.
    auto self = shared_from_this();
    // A peer that never completes the handshake is cut off by closing the socket.
    asio::steady_timer limit(ex_, kHandshakeLimit);
    // The timer's handler holds only a weak pointer, so a pending limit does not keep a dropped
    // connection alive. Cancelling the timer gives the handler an error code, and then it leaves
    // the connection open.
    std::weak_ptr<conn::Conn> weak = self;
    limit.async_wait([weak](boost::system::error_code ec) {
      if (auto c = weak.lock(); c && !ec) c->Close();
    });
    auto err = co_await tls_->Handshake();
    limit.cancel();
    co_return err;
  }

  asio::awaitable<util::Result<std::size_t>> Read(asio::mutable_buffer buf) override {
    auto self = shared_from_this();
    co_return co_await tls_->Read(buf);
  }
  asio::awaitable<util::Result<std::size_t>> Write(asio::const_buffer buf) override {
    auto self = shared_from_this();
    co_return co_await tls_->Write(buf);
  }
  util::Error Close() override { return tls_->Close(); }
  std::string LocalAddr() const override { return tls_->LocalAddr(); }
  std::string RemoteAddr() const override { return tls_->RemoteAddr(); }
  util::Error SetDeadline(conn::Deadline) override { return {}; }
  util::Error SetReadDeadline(conn::Deadline) override { return {}; }
  util::Error SetWriteDeadline(conn::Deadline) override { return {}; }
  asio::any_io_executor GetExecutor() const override { return ex_; }

  // The logger is replaced in place rather than by a new pointer, so whoever already holds the
  // result of GetLogger logs with the new tags too.
  void AddWithTags(const conn::Tags& tags) override {
    for (const auto& [name, value] : tags) *logger_ = logger_->With(name, value);
  }
  // Shuts only the receiving half of the TCP socket, underneath TLS; the sending half stays open.
  util::Error CloseRead() override {
    boost::system::error_code ec;
    tls_->Socket().shutdown(tcp::socket::shutdown_receive, ec);
    return ec ? util::Error{ec} : util::Error{};
  }
  metrics::Interval GetInverval() const override { return interval_; }
  std::shared_ptr<log::BridgeLogger> GetLogger() const override { return logger_; }
  std::int64_t GetPipeStartTime() const override { return 0; }
  std::shared_ptr<conn::Stream> GetRawConnection() override { return nullptr; }
  tcp::socket* GetRawTCPConnection() override { return &tls_->Socket(); }
  std::shared_ptr<conn::Reader> GetReaderToPipe() override { return shared_from_this(); }
  std::int64_t GetReceivedByBridgeTime() const override { return 0; }
  std::string GetType() const override { return typ_; }
  std::shared_ptr<conn::Writer> GetWriterToPipe() override { return shared_from_this(); }
  // The first accepted connection is "bridge-server:conn-0" until SetType changes the part before
  // the colon.
  std::string Id() const override { return typ_ + ":" + id_; }
  // There is no ring buffer on this side, and -1 tells the caller so without being an error.
  util::Result<std::int64_t> ReadFromRingBufferWithoutAdvance(asio::mutable_buffer) override { return -1; }
  asio::awaitable<util::Error> ReadHeadersAndPipeRingBuffer(int) override {
    co_return util::Error{"header capture is not supported on the bridge server's side"};
  }
  void SetInterval(metrics::Interval interval) override { interval_ = interval; }
  // Pipe and receive times are not kept: the setters drop them and the getters answer 0.
  void SetPipeStartTime(std::int64_t) override {}
  void SetReceivedByBridgeTime(std::int64_t) override {}
  void SetType(std::string typ) override { typ_ = std::move(typ); }

 private:
  // The order of these members matters: ex_ is read from the socket before tls_ takes the socket
  // over, and logger_ is built from id_.
  asio::any_io_executor ex_;
  std::shared_ptr<TlsServerStream> tls_;
  std::string id_;
  std::string typ_ = "bridge-server";
  std::shared_ptr<log::BridgeLogger> logger_;
  metrics::Interval interval_;
};

// ---- the server ----

struct ControlSession::Shared {
  // Members are set up in declaration order: the acceptor reads the port from opts before options
  // takes opts over, and tls reads the certificate from options afterwards. The acceptor listens
  // from here on; port 0 lets the system choose a free one, and a port in use makes this throw.
  Shared(asio::io_context& io, BridgeServerOptions opts)
      : ex(io.get_executor()),
        acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), opts.ListenPort)),
        options(std::move(opts)),
        tls(ServerContext(options.Certificate)) {}

  asio::any_io_executor ex;
  tcp::acceptor acceptor;
  BridgeServerOptions options;
  std::shared_ptr<ssl::context> tls;
  // In the order their Auth frames were read, which can differ from the order the connections were
  // accepted.
  std::vector<std::shared_ptr<ControlSession>> controls;
  std::vector<std::shared_ptr<ProxySession>> proxies;
  // One text for each connection that failed its handshake or did not open with a usable first
  // frame.
  std::vector<std::string> rejected;
  // Counts TCP connections before their handshake, so it can exceed the number of sessions and
  // rejections together.
  int accepted = 0;
  bool stopped = false;
};

// Starts the session a connection's first frame asks for.
struct SessionStarter {
  // Not a coroutine: run() starts only when its awaitable is awaited, and takes its own hold on
  // the session then. The caller has to keep the session alive until that point, as session()
  // does.
  static asio::awaitable<void> Control(std::shared_ptr<ControlSession> s) { return s->run(); }
  static asio::awaitable<void> Proxy(std::shared_ptr<ProxySession> s, BridgeServerOptions::ProxyAnswer reply,
                                     msg::StartProxy start) {
    return s->run(reply, std::move(start));
  }
};

namespace {

// Takes one connection from handshake to the end of its session. The shared state is passed by
// value, so it lives at least as long as this coroutine.
asio::awaitable<void> session(tcp::socket socket, std::shared_ptr<ControlSession::Shared> server, int index) {
  auto raw = std::make_shared<ServerConn>(std::move(socket), *server->tls, "conn-" + std::to_string(index),
                                          server->options.Logging);
  auto hs = co_await raw->Handshake();
  if (hs) {
    server->rejected.push_back("handshake: " + hs.Text());
    raw->Close();
    co_return;
  }
  auto first = co_await msg::ReadMsg(*raw);
  if (!first) {
    server->rejected.push_back("first frame: " + first.error().Text());
    raw->Close();
    co_return;
  }
  // Stop may have run during the handshake or the first read. It closes only the sessions already
  // listed, so one added now would stay open.
  if (server->stopped) {
    raw->Close();
    co_return;
  }
  if (auto* auth = std::get_if<msg::Auth>(&*first)) {
    // The index is the list's size before the session is added, so the first control session gets
    // 0 and the connection ID "bridge-connection-0".
    auto s = std::make_shared<ControlSession>(server, raw, *auth, static_cast<int>(server->controls.size()));
    // Listed before it runs, so a waiting test gets the session while Auth is still unanswered,
    // and Stop can reach it.
    server->controls.push_back(s);
    co_await SessionStarter::Control(s);
    co_return;
  }
  if (auto* reg = std::get_if<msg::RegProxy>(&*first)) {
    auto s = std::make_shared<ProxySession>(raw, *reg, server->options.ProxyClient);
    server->proxies.push_back(s);
    const auto& o = server->options;
    msg::StartProxy start;
    start.Url = o.StartProxyUrl;
    start.ClientAddr = o.StartProxyClientAddr;
    co_await SessionStarter::Proxy(s, o.ProxyReply, std::move(start));
    co_return;
  }
  server->rejected.push_back("first frame: unexpected " + std::string(msg::TypeName(*first)));
  raw->Close();
}

asio::awaitable<void> acceptLoop(std::shared_ptr<ControlSession::Shared> server) {
  for (int index = 0;; ++index) {
    auto [ec, socket] = co_await server->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // closed by Stop
    ++server->accepted;
    // Each connection runs as its own task, so a slow handshake does not hold up the next accept.
    // This index counts all connections: if a proxy connection comes first, the control session on
    // "conn-1" is still "bridge-connection-0".
    asio::co_spawn(server->ex, session(std::move(socket), server, index), asio::detached);
  }
}

}  // namespace

// ---- ControlSession ----

ControlSession::ControlSession(std::shared_ptr<Shared> server, std::shared_ptr<ServerConn> raw,
                               msg::Auth auth, int index)
    : server_(std::move(server)),
      raw_(std::move(raw)),
      auth_(std::move(auth)),
      connectionId_("bridge-connection-" + std::to_string(index)) {}

ControlSession::~ControlSession() = default;

// The first reason wins. Closing makes pending reads and writes fail, and their coroutines come
// back here with errors of their own; ended_ is set before anything is closed so that those calls
// change nothing.
void ControlSession::end(util::Error why) {
  if (ended_) return;
  ended_ = true;
  endError_ = std::move(why);
  if (h2_) h2_->Close();
  raw_->Close();
}

void ControlSession::Close() { end(util::Error{"closed by the test"}); }

// Answers Auth as the options say, turns the connection into HTTP/2, sends AuthResp inside it and
// then serves messages until the session ends. The early exits go through end(), so endError_
// holds the cause.
asio::awaitable<void> ControlSession::run() {
  auto self = shared_from_this();
  const BridgeServerOptions& o = server_->options;
  // Leaves the client without an answer: its bytes are read and dropped until the connection fails
  // or closes.
  if (!o.AnswerAuth) {
    std::array<char, 512> sink;
    util::Error why;
    for (;;) {
      auto n = co_await raw_->Read(asio::buffer(sink));
      if (!n) {
        why = n.error();
        break;
      }
    }
    end(why);
    co_return;
  }
  // Sends the given bytes unframed in place of the upgrade message, or nothing if they are empty.
  // The session ends either way.
  if (o.UpgradeReplyRaw) {
    util::Error err{"closed after Auth"};
    if (!o.UpgradeReplyRaw->empty()) {
      auto n = co_await raw_->Write(asio::buffer(*o.UpgradeReplyRaw));
      err = n ? util::Error{"raw answer to Auth sent"} : n.error();
    }
    end(err);
    co_return;
  }
  msg::UpgradeToHTTP2Tunnel upgrade;
  upgrade.Version = "5";
  upgrade.MmVersion = o.ServerVersion;
  upgrade.ClientId = o.ClientId;
  upgrade.Error = o.UpgradeError;
  upgrade.ErrorCode = o.UpgradeErrorCode;
  // The hook runs after the options have filled the answer, so it can change any field. Refusal is
  // decided only afterwards, because the hook may set or clear the error.
  if (o.OnAuth) o.OnAuth(auth_, upgrade);
  const bool refuse = !upgrade.Error.empty();
  // The same connection object carries the reply and then HTTP/2, so a coalescing wrapper chosen
  // below sees both. A refusal is written directly, as nothing follows it.
  std::shared_ptr<conn::Conn> out = raw_;
  if (o.CoalesceUpgradeReply && !refuse) out = CoalescingConn(raw_, o.CoalesceUpgradeReply);
  auto err = co_await msg::WriteMsg(*out, upgrade);
  // A refusal is still sent in full before the session is closed.
  if (err || refuse) {
    end(err ? err : util::Error{"refused: " + upgrade.Error});
    co_return;
  }

  transport_ = std::make_shared<http2::Http2Transport>();
  pool_ = http2::NewConnectionPool(server_->ex, transport_);
  h2_ = std::make_shared<http2::Http2Conn>(server_->ex);
  // The connection ID given here is the key under which OpenTunnel later looks up the client
  // connection in the pool.
  err = h2_->InitServerConnection(transport_, pool_, out, connectionId_, log::EmptyFields);
  if (err) {
    end(err);
    co_return;
  }
  if (!o.Logging) *h2_->GetLogger() = log::BridgeLogger();
  // Set only once the pool and h2_ are ready, since OpenTunnel uses the pool as soon as it sees
  // this. It comes before AuthResp, so tunnels do not depend on that message.
  upgraded_ = true;

  if (!o.SendAuthResp) {
    co_await readLoop();
    co_return;
  }
  msg::AuthResp resp;
  resp.Version = "5";
  resp.MmVersion = o.ServerVersion;
  resp.ClientId = o.ClientId;
  resp.Error = o.AuthRespError;
  resp.ErrorCode = o.AuthRespErrorCode;
  // A refusal carries no token. It does not close the session either: the loop below keeps reading
  // until the client leaves or the session is ended.
  if (resp.Error.empty()) {
    // A token supplied by the test is used as it is. Otherwise the lifetime is added to the
    // present time: at 1000 with a lifetime of 60 the token expires at 1060.
    resp.JWT = o.AuthRespJwt ? *o.AuthRespJwt : MakeTestJwt(unixNow() + o.TokenLifetime.count(), o.ClientId);
    issuedTokens_.push_back(resp.JWT);
  }
  err = co_await msg::WriteMsg(*h2_, resp);
  if (err) {
    end(err);
    co_return;
  }

  co_await readLoop();
}

// Handles one message at a time: the next is read only after the answer to the last has been
// written.
asio::awaitable<void> ControlSession::readLoop() {
  while (!ended_) {
    auto m = co_await msg::ReadMsg(*h2_);
    if (!m) {
      end(m.error());
      co_return;
    }
    // Recorded before it is answered, so a test that sees a message here cannot yet count on the
    // answer having been sent.
    received_.push_back(*m);
    co_await dispatch(*m);
  }
}

// Messages without a branch here, or whose answer is switched off in the options, are only
// recorded. The options are read again for each message, so a test can change the behaviour in
// mid-session.
asio::awaitable<void> ControlSession::dispatch(const msg::Message& m) {
  const BridgeServerOptions& o = server_->options;
  util::Error err;
  if (const auto* req = std::get_if<msg::ReqBridge>(&m)) {
    msg::NewBridge answer;
    answer.ReqId = req->ReqId;
    answer.Port = o.BridgePort;
    answer.Error = o.NewBridgeError;
    err = co_await msg::WriteMsg(*h2_, answer);
  } else if (std::holds_alternative<msg::Ping>(m) && o.AnswerPings) {
    msg::Pong pong;
    err = co_await msg::WriteMsg(*h2_, pong);
  } else if (std::holds_alternative<msg::IssueNewJWTToken>(m) && o.AnswerTokenRequests) {
    msg::IssuewNewJWTTokenResp answer;
    // Renewed tokens have a lifetime of their own, so a short first token can be followed by a
    // longer one.
    answer.JWT = MakeTestJwt(unixNow() + o.RenewedTokenLifetime.count(), o.ClientId);
    issuedTokens_.push_back(answer.JWT);
    err = co_await msg::WriteMsg(*h2_, answer);
  }
  // A failed write ends the session, and ended_ then stops the read loop.
  if (err) end(err);
}

asio::awaitable<util::Error> ControlSession::Send(msg::Message m) {
  auto self = shared_from_this();
  // Unlike OpenTunnel, this does not wait for the upgrade: a call made too early gets an error at
  // once.
  if (!h2_ || ended_) co_return util::Error{"control session is not upgraded or has ended"};
  co_return co_await msg::WriteMsg(*h2_, m);
}

asio::awaitable<util::Error> ControlSession::SendReqProxy() { return Send(msg::ReqProxy{}); }

// Nothing is sent until the returned awaitable is awaited. The message is moved into it, so it
// does not refer to this function's locals.
asio::awaitable<util::Error> ControlSession::SendReconnectClient(std::string newInstanceUrl) {
  msg::ReconnectClient m;
  m.NewInstanceUrl = std::move(newInstanceUrl);
  return Send(std::move(m));
}

// Writes the bytes without a frame around them, so a test can send a broken or partial message
// over the upgraded connection.
asio::awaitable<util::Error> ControlSession::SendRaw(std::string bytes) {
  auto self = shared_from_this();
  if (!h2_ || ended_) co_return util::Error{"control session is not upgraded or has ended"};
  auto n = co_await h2_->Write(asio::buffer(bytes));
  co_return n ? util::Error{} : n.error();
}

namespace {
http2::Http2ClientRequest tunnelRequest(bool tunnelHeader, http2::Http2Headers extra) {
  http2::Http2ClientRequest req;
  req.Method = "POST";
  req.Authority = "loopback-bridge";
  req.Path = "/";
  if (tunnelHeader) req.Headers.push_back(http2::Http2Header{std::string(kTunnelHeader), "true"});
  for (auto& h : extra) req.Headers.push_back(std::move(h));
  return req;
}
}  // namespace

// Waits for the upgrade and then for the pool to know the connection. Each wait has the full
// timeout, so a limit of 5s can take about 10s in all.
asio::awaitable<util::Result<http2::Http2ClientStream>> ControlSession::OpenTunnel(WaitDuration timeout) {
  auto self = shared_from_this();
  // The end of the session also satisfies the wait, so a failed log-in is reported at once with
  // its cause instead of as a time-out.
  std::function<bool()> ready = [this] { return upgraded_ || ended_; };
  auto waited = co_await WaitFor(std::move(ready), timeout, "the upgrade");
  if (!waited) co_return waited.Error();
  if (ended_) co_return util::Error{"control session ended: " + endError_.Text()};
  const auto req = tunnelRequest(true, http2::Http2Headers());
  // The pool has the client connection once the first poll registered it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  asio::steady_timer retry(server_->ex);
  for (;;) {
    auto cc = co_await pool_->GetClientConn(req, http2::bridgeConnectionIdToAddress(connectionId_));
    if (cc) co_return (*cc)->Request(req);
    if (ended_) co_return util::Error{"control session ended: " + endError_.Text()};
    // Checked after the lookup, so at least one lookup is made however short the timeout is. The
    // caller gets the pool's own error, which says more than a time-out would.
    if (std::chrono::steady_clock::now() >= deadline) co_return cc.error();
    retry.expires_after(5ms);
    // as_tuple turns a timer error into a value, which is ignored; the loop's own checks decide
    // when to stop.
    co_await retry.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// ---- ProxySession ----

ProxySession::ProxySession(std::shared_ptr<ServerConn> raw, msg::RegProxy reg,
                           http2::Http2ClientSettings clientSettings)
    : raw_(std::move(raw)), reg_(std::move(reg)), clientSettings_(clientSettings) {}

ProxySession::~ProxySession() = default;

// Works as in ControlSession: closing client_ makes run() return from Run and call this again, and
// the early return keeps the first reason, such as "closed by the test".
void ProxySession::end(util::Error why) {
  if (ended_) return;
  ended_ = true;
  endError_ = std::move(why);
  if (client_) client_->Close();
  raw_->Close();
}

void ProxySession::Close() { end(util::Error{"closed by the test"}); }

// Replies to RegProxy and then runs the HTTP/2 client on the same connection until it ends.
asio::awaitable<void> ProxySession::run(BridgeServerOptions::ProxyAnswer reply, msg::StartProxy start) {
  auto self = shared_from_this();
  using Answer = BridgeServerOptions::ProxyAnswer;
  if (reply == Answer::Close) {
    end(util::Error{"closed after RegProxy"});
    co_return;
  }
  if (reply == Answer::Garbage) {
    // A length prefix of 5 and an envelope that is not JSON.
    static const char garbage[] = {5, 0, 0, 0, 0, 0, 0, 0, 'h', 'e', 'l', 'l', 'o'};
    auto n = co_await raw_->Write(asio::buffer(garbage));
    end(n ? util::Error{"garbage sent after RegProxy"} : n.error());
    co_return;
  }
  // StartProxy is a plain frame and must be written before the HTTP/2 client exists, because both
  // use the same byte stream.
  auto err = co_await msg::WriteMsg(*raw_, start);
  if (err) {
    end(err);
    co_return;
  }
  client_ = std::make_shared<http2::Http2Client>(raw_, clientSettings_);
  // Run returns only when the connection ends, so this has to be set before it; otherwise
  // OpenTunnel and Heartbeat would never see the session as started.
  started_ = true;
  err = co_await client_->Run();
  end(err ? err : util::Error{"HTTP/2 connection ended"});
}

// The timeout covers only the wait for StartProxy. The caller waits for the tunnel's response
// separately, for instance with AwaitResponse.
asio::awaitable<util::Result<http2::Http2ClientStream>> ProxySession::OpenTunnel(WaitDuration timeout,
                                                                                 bool tunnelHeader,
                                                                                 http2::Http2Headers extra) {
  auto self = shared_from_this();
  std::function<bool()> ready = [this] { return started_ || ended_; };
  auto waited = co_await WaitFor(std::move(ready), timeout, "StartProxy");
  if (!waited) co_return waited.Error();
  if (ended_) co_return util::Error{"proxy session ended: " + endError_.Text()};
  co_return client_->Request(tunnelRequest(tunnelHeader, std::move(extra)));
}

// Sends a request with the heartbeat header in place of the tunnel header and returns the answer's
// head and body. The timeout applies to each of three waits, for the start, the headers and the
// body, so the call can take up to three times as long.
asio::awaitable<util::Result<ProbeAnswer>> ProxySession::Heartbeat(WaitDuration timeout, std::string value) {
  auto self = shared_from_this();
  std::function<bool()> ready = [this] { return started_ || ended_; };
  auto waited = co_await WaitFor(std::move(ready), timeout, "StartProxy");
  if (!waited) co_return waited.Error();
  if (ended_) co_return util::Error{"proxy session ended: " + endError_.Text()};
  http2::Http2Headers headers;
  headers.push_back(http2::Http2Header{std::string(kHeartbeatHeader), std::move(value)});
  auto req = tunnelRequest(false, std::move(headers));
  req.NoBody = true;
  auto s = client_->Request(req);
  if (!s) co_return s.error();
  auto head = co_await AwaitResponse(*s, timeout);
  if (!head) co_return head.error();
  auto body = co_await ReadBody(s->ResponseBody, timeout);
  if (!body) co_return body.error();
  co_return ProbeAnswer{std::move(*head), std::move(*body)};
}

// ---- LoopbackBridgeServer ----

LoopbackBridgeServer::LoopbackBridgeServer(asio::io_context& io, BridgeServerOptions options) {
  InstallTestCa();
  // The socket listens once this returns, so the address can be given to a client before io runs;
  // connections made until then wait in the system's queue.
  shared_ = std::make_shared<ControlSession::Shared>(io, std::move(options));
  // The loop holds its own reference to the shared state, which therefore outlives this object if
  // io has not yet finished the task.
  asio::co_spawn(io, acceptLoop(shared_), asio::detached);
}

// Stop comes first because it reaches the sessions through the lists that are emptied next.
LoopbackBridgeServer::~LoopbackBridgeServer() {
  Stop();
  // Sessions point back at the shared state; tasks still holding either end with io.
  shared_->controls.clear();
  shared_->proxies.clear();
}

// Can be called again, as the destructor does after a test's own call: closed sessions ignore it.
// Sessions stay in the lists, so a test can still inspect them.
void LoopbackBridgeServer::Stop() {
  // Set for connections still in their handshake, which are in neither list yet.
  shared_->stopped = true;
  boost::system::error_code ignored;
  shared_->acceptor.close(ignored);
  for (auto& s : shared_->controls) s->Close();
  for (auto& s : shared_->proxies) s->Close();
}

std::uint16_t LoopbackBridgeServer::Port() const {
  boost::system::error_code ec;
  auto ep = shared_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}
std::string LoopbackBridgeServer::Address() const { return "127.0.0.1:" + std::to_string(Port()); }
// Changes act on later connections and on later steps of running sessions. The port and the
// certificate are the exception, being used only at construction.
BridgeServerOptions& LoopbackBridgeServer::Options() { return shared_->options; }
// This is the live list: running io can add to it and invalidate iterators, so a session is better
// kept as a copied shared_ptr.
const std::vector<std::shared_ptr<ControlSession>>& LoopbackBridgeServer::Controls() const {
  return shared_->controls;
}
const std::vector<std::shared_ptr<ProxySession>>& LoopbackBridgeServer::Proxies() const {
  return shared_->proxies;
}
int LoopbackBridgeServer::Accepted() const { return shared_->accepted; }
const std::vector<std::string>& LoopbackBridgeServer::Rejected() const { return shared_->rejected; }

// Counts from 0, so 0 waits for the first session. It returns once Auth has been read, which may
// be before the upgrade.
asio::awaitable<util::Result<std::shared_ptr<ControlSession>>> LoopbackBridgeServer::WaitForControl(
    std::size_t nth, WaitDuration timeout) {
  // A copy of the pointer, so the wait does not depend on this object staying alive.
  auto server = shared_;
  std::function<bool()> there = [server, nth] { return server->controls.size() > nth; };
  auto waited = co_await WaitFor(std::move(there), timeout, "control connection " + std::to_string(nth));
  if (!waited) co_return waited.Error();
  co_return server->controls[nth];
}

// Returns once RegProxy has been read, perhaps before StartProxy is sent; OpenTunnel and Heartbeat
// wait for that themselves.
asio::awaitable<util::Result<std::shared_ptr<ProxySession>>> LoopbackBridgeServer::WaitForProxy(
    std::size_t nth, WaitDuration timeout) {
  auto server = shared_;
  std::function<bool()> there = [server, nth] { return server->proxies.size() > nth; };
  auto waited = co_await WaitFor(std::move(there), timeout, "proxy connection " + std::to_string(nth));
  if (!waited) co_return waited.Error();
  co_return server->proxies[nth];
}

}  // namespace bridge::testsupport
