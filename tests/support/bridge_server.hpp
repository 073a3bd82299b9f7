#pragma once
// A bridge server on loopback for tests: a TLS listener on 127.0.0.1 (on a port the system
// picks, unless one is given), serving the test CA's certificate, that speaks the server side
// of the control and proxy protocols and records everything it receives.
//
// A connection whose first frame is Auth is a control connection: the server answers
// UpgradeToHTTP2Tunnel (or the configured refusal), then takes the polling role of the message
// connection on the same TLS stream (HTTP/2 client, Http2Conn "http2-server") and over it
// sends AuthResp, answers ReqBridge with NewBridge, Ping with Pong and IssueNewJWTToken with a
// fresh token. A connection whose first frame is RegProxy is a proxy connection: the server
// answers StartProxy (or the configured misbehaviour) and becomes its HTTP/2 client. Tests
// drive the rest through the session objects (ReqProxy, ReconnectClient, garbage, close,
// tunnel requests, heartbeat probes).
//
// Threading: executor-bound. The server, its sessions and everything they record live on the
// io_context given to the constructor; call them only from coroutines running there, or while
// that io_context is not running (between RunFor calls). Every wait takes a time-out and ends
// with an error when it runs out.
//
// g++ 12: name a predicate before handing it to WaitFor inside a co_await expression.

#include "http2/client.hpp"
#include "http2/message_conn.hpp"
#include "msg/messages.hpp"
#include "support/test_ca.hpp"
#include "support/waits.hpp"
#include "util/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bridge::http2 {
class ConnectionPool;
class Http2Conn;
class Http2Transport;
}  // namespace bridge::http2

namespace bridge::testsupport {

using namespace std::chrono_literals;

// The HTTP/2 request headers of the tunnel protocol.
inline constexpr std::string_view kTunnelHeader = http2::kTunnelRequestHeader;
inline constexpr std::string_view kHeartbeatHeader = "X-HEARTBEAT";

// How the server behaves. Read each time it is needed, so a test may change it between steps
// (through LoopbackBridgeServer::Options()).
struct BridgeServerOptions {
  // Fixed at construction: the port on 127.0.0.1 (0: one the system picks) and the certificate.
  std::uint16_t ListenPort = 0;
  ServerCert Certificate = ServerCert::Good;
  // The server's own connection lines (frames read, polls that failed) go to the global logger
  // only when set, so by default they do not mix with the lines of the client under test.
  bool Logging = false;

  // Answer to Auth. A non-empty UpgradeError refuses: UpgradeToHTTP2Tunnel carries it with
  // UpgradeErrorCode, and the connection is closed after it.
  std::string UpgradeError;
  std::int64_t UpgradeErrorCode = 0;
  std::string ServerVersion = "4.0";  // MmVersion of UpgradeToHTTP2Tunnel and AuthResp
  // Called with each Auth before its answer goes out; may change the answer (to refuse one
  // connection and accept the next, say).
  std::function<void(const msg::Auth&, msg::UpgradeToHTTP2Tunnel&)> OnAuth;
  // When set, these bytes go out instead of UpgradeToHTTP2Tunnel and the connection is then
  // closed; empty means closed right after Auth.
  std::optional<std::string> UpgradeReplyRaw;
  // When off, Auth is read and never answered: the connection stays open, silent, until the
  // client ends it.
  bool AnswerAuth = true;
  // When set, UpgradeToHTTP2Tunnel, the HTTP/2 preface, SETTINGS and the first HEADERS go out
  // in one TLS write, whose size this receives (bridge_server_coalesce.hpp).
  std::function<void(std::size_t)> CoalesceUpgradeReply;

  // AuthResp, sent by itself after the upgrade unless SendAuthResp is off (the test then sends
  // what it wants in its place). A non-empty AuthRespError is sent with AuthRespErrorCode and
  // no token.
  bool SendAuthResp = true;
  std::string ClientId = "loopback-client";
  std::string AuthRespError;
  std::int64_t AuthRespErrorCode = 0;
  // The first token's "exp" is now plus TokenLifetime; AuthRespJwt, when set, is sent
  // verbatim instead (an empty or malformed token, say).
  std::chrono::seconds TokenLifetime{3600};
  std::optional<std::string> AuthRespJwt;

  // Answer to ReqBridge.
  std::string BridgePort = "40001";
  std::string NewBridgeError;

  // Ping and IssueNewJWTToken are answered only while these are set; renewed tokens expire
  // RenewedTokenLifetime from the moment they are made.
  bool AnswerPings = true;
  bool AnswerTokenRequests = true;
  std::chrono::seconds RenewedTokenLifetime{3600};

  // Answer to RegProxy.
  enum class ProxyAnswer {
    StartProxy,  // StartProxy, then HTTP/2 client on the connection
    Close,       // close the connection without answering
    Garbage,     // a frame whose envelope is not JSON, then close
  };
  ProxyAnswer ProxyReply = ProxyAnswer::StartProxy;
  std::string StartProxyUrl = "https://loopback.invalid/";
  // The flow-control windows of the proxy connections' HTTP/2 client (0: the defaults).
  http2::Http2ClientSettings ProxyClient;
  std::string StartProxyClientAddr = "127.0.0.1:0";
};

// A token with header {"alg":"HS256","typ":"JWT"} and payload {"clientid":..,"exp":..},
// signed with HMAC-SHA256 under a fixed test key: three base64url parts, no padding.
std::string MakeTestJwt(std::int64_t expUnixSeconds, std::string_view clientId = "loopback-client");

// The answer to a heartbeat probe or another request whose whole answer a test wants.
struct ProbeAnswer {
  http2::Http2Response Head;
  std::string Body;
};

// Bounded waits on one HTTP/2 exchange: its response headers, and its whole body. On
// time-out the wait is cancelled before these return.
boost::asio::awaitable<util::Result<http2::Http2Response>> AwaitResponse(http2::Http2ClientStream& s,
                                                                         WaitDuration timeout);
boost::asio::awaitable<util::Result<std::string>> ReadBody(std::shared_ptr<http2::Http2BodyReader> body,
                                                           WaitDuration timeout);

class ServerConn;  // the server end of one accepted TLS connection

// One control connection, from Auth on.
class ControlSession : public std::enable_shared_from_this<ControlSession> {
 public:
  struct Shared;  // the server state a session reads its options from
  ControlSession(std::shared_ptr<Shared> server, std::shared_ptr<ServerConn> raw, msg::Auth auth, int index);
  ~ControlSession();

  const msg::Auth& Auth() const { return auth_; }
  // Messages read on the upgraded connection, in arrival order.
  const std::vector<msg::Message>& Received() const { return received_; }
  // Tokens sent, the AuthResp one first, then one per IssuewNewJWTTokenResp.
  const std::vector<std::string>& IssuedTokens() const { return issuedTokens_; }
  bool Upgraded() const { return upgraded_; }
  // The session ended: refused, closed by the peer or by Close, or a read failed.
  bool Ended() const { return ended_; }
  const util::Error& EndError() const { return endError_; }
  // The polling role's message connection; null before the upgrade.
  std::shared_ptr<http2::Http2Conn> MessageConn() const { return h2_; }

  template <msg::Record T>
  std::size_t Count() const {
    std::size_t n = 0;
    for (const auto& m : received_) n += std::holds_alternative<T>(m) ? 1 : 0;
    return n;
  }
  // The nth (from 0) received message of kind T, once it is there.
  template <msg::Record T>
  boost::asio::awaitable<util::Result<T>> WaitForMessage(std::size_t nth, WaitDuration timeout) {
    auto self = shared_from_this();
    std::function<bool()> arrived = [this, nth] { return Count<T>() > nth || ended_; };
    auto waited = co_await WaitFor(std::move(arrived), timeout, std::string("message ") + typeName<T>());
    if (!waited) co_return waited.Error();
    std::size_t seen = 0;
    for (const auto& m : received_) {
      if (const T* r = std::get_if<T>(&m); r != nullptr && seen++ == nth) co_return *r;
    }
    co_return util::Error{std::string("session ended before message ") + typeName<T>() + ": " +
                          endError_.Text()};
  }

  // Commands, written on the upgraded connection.
  boost::asio::awaitable<util::Error> SendReqProxy();
  boost::asio::awaitable<util::Error> SendReconnectClient(std::string newInstanceUrl);
  boost::asio::awaitable<util::Error> Send(msg::Message m);
  // One chunk of raw bytes on the message connection, where the client expects a frame.
  boost::asio::awaitable<util::Error> SendRaw(std::string bytes);
  // Closes the message connection and the TLS connection under it.
  void Close();

  // A tunnel request on the control connection (marked with the tunnel header): write its
  // body through RequestBody, read the answer through Response and ResponseBody.
  boost::asio::awaitable<util::Result<http2::Http2ClientStream>> OpenTunnel(WaitDuration timeout);

 private:
  friend class LoopbackBridgeServer;
  friend struct SessionStarter;
  template <class T>
  static std::string typeName() {
    return std::string(msg::TypeName(msg::Message{T{}}));
  }
  boost::asio::awaitable<void> run();
  boost::asio::awaitable<void> readLoop();
  boost::asio::awaitable<void> dispatch(const msg::Message& m);
  void end(util::Error why);

  std::shared_ptr<Shared> server_;
  std::shared_ptr<ServerConn> raw_;
  msg::Auth auth_;
  std::string connectionId_;
  std::shared_ptr<http2::Http2Transport> transport_;
  std::shared_ptr<http2::ConnectionPool> pool_;
  std::shared_ptr<http2::Http2Conn> h2_;
  std::vector<msg::Message> received_;
  std::vector<std::string> issuedTokens_;
  bool upgraded_ = false;
  bool ended_ = false;
  util::Error endError_;
};

// One proxy connection, from RegProxy on.
class ProxySession : public std::enable_shared_from_this<ProxySession> {
 public:
  ProxySession(std::shared_ptr<ServerConn> raw, msg::RegProxy reg,
               http2::Http2ClientSettings clientSettings = {});
  ~ProxySession();

  const msg::RegProxy& RegProxy() const { return reg_; }
  // StartProxy went out and the HTTP/2 client runs.
  bool Started() const { return started_; }
  // The connection is over (closed by either side, or never started).
  bool Ended() const { return ended_; }
  const util::Error& EndError() const { return endError_; }

  // A tunnel request; with tunnelHeader it carries "X-REQUEST-CONNECTION-HEADER: true"
  // (a proxy connection treats every request as a tunnel either way).
  boost::asio::awaitable<util::Result<http2::Http2ClientStream>> OpenTunnel(WaitDuration timeout,
                                                                            bool tunnelHeader = true,
                                                                            http2::Http2Headers extra = {});
  // A request with "X-HEARTBEAT: value" and no body; its whole answer.
  boost::asio::awaitable<util::Result<ProbeAnswer>> Heartbeat(WaitDuration timeout,
                                                              std::string value = "true");
  void Close();

 private:
  friend class LoopbackBridgeServer;
  friend struct SessionStarter;
  boost::asio::awaitable<void> run(BridgeServerOptions::ProxyAnswer reply, msg::StartProxy start);
  void end(util::Error why);

  std::shared_ptr<ServerConn> raw_;
  msg::RegProxy reg_;
  http2::Http2ClientSettings clientSettings_;
  std::shared_ptr<http2::Http2Client> client_;
  bool started_ = false;
  bool ended_ = false;
  util::Error endError_;
};

class LoopbackBridgeServer {
 public:
  // Listens at once; throws when the port cannot be bound.
  explicit LoopbackBridgeServer(boost::asio::io_context& io, BridgeServerOptions options = {});
  // Stops listening and closes every session's connection.
  ~LoopbackBridgeServer();
  LoopbackBridgeServer(const LoopbackBridgeServer&) = delete;
  LoopbackBridgeServer& operator=(const LoopbackBridgeServer&) = delete;

  std::uint16_t Port() const;
  std::string Address() const;  // "127.0.0.1:<port>"; the certificate also names localhost
  BridgeServerOptions& Options();

  // In accept order.
  const std::vector<std::shared_ptr<ControlSession>>& Controls() const;
  const std::vector<std::shared_ptr<ProxySession>>& Proxies() const;
  int Accepted() const;
  // Why connections ended before their first frame was understood (failed handshake, a
  // first frame that is neither Auth nor RegProxy), in order.
  const std::vector<std::string>& Rejected() const;

  // The nth (from 0) control or proxy session, once it exists.
  boost::asio::awaitable<util::Result<std::shared_ptr<ControlSession>>> WaitForControl(std::size_t nth,
                                                                                       WaitDuration timeout);
  boost::asio::awaitable<util::Result<std::shared_ptr<ProxySession>>> WaitForProxy(std::size_t nth,
                                                                                   WaitDuration timeout);

  // Closes the listener and every session.
  void Stop();

 private:
  std::shared_ptr<ControlSession::Shared> shared_;
};

}  // namespace bridge::testsupport
