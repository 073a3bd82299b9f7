// The loopback bridge server against a scripted client made of our own connection pieces:
// a TLS LoggedConn for the raw frames, then our HTTP/2 server with the answering role of the
// message connection, as the bridge client runs them.

#include "support/bridge_server.hpp"

#include "conn/dial.hpp"
#include "http2/batch.hpp"
#include "http2/message_conn.hpp"
#include "http2/server.hpp"
#include "msg/frame.hpp"
#include "support/loopback.hpp"
#include "support/test_ca.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace bridge::testsupport {
namespace {

namespace asio = boost::asio;
// kStep bounds one wait, kTest the whole body handed to RunFor. Keep kStep well below kTest, so
// that a stalled step can report its own message before the whole run is out of time.
constexpr auto kStep = 5s;
constexpr auto kTest = 20s;

// Whole seconds, the unit of a token's "exp". The fraction is cut off, so comparisons with a
// server-made expiry need some slack.
std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The "exp" claim of a token, read the long way round so a malformed token shows.
std::int64_t ExpOf(const std::string& jwt) {
  const auto first = jwt.find('.');
  // With no dot at all, first + 1 wraps round to 0 and this search finds nothing either, so the
  // one check below covers both cases.
  const auto second = jwt.find('.', first + 1);
  if (first == std::string::npos || second == std::string::npos) return -1;
  std::string part = jwt.substr(first + 1, second - first - 1);
  // Tokens use the URL-safe base64 alphabet without padding. Mapping the two characters back and
  // padding to a multiple of four gives standard base64: 22 characters get two '='.
  std::replace(part.begin(), part.end(), '-', '+');
  std::replace(part.begin(), part.end(), '_', '/');
  while (part.size() % 4 != 0) part += '=';
  auto payload = http2::DecodeBase64(part);
  if (!payload) return -1;
  // A plain text search, not a JSON parse: it needs the colon right behind the name. The six
  // characters of "exp": are skipped and stoll stops at the first non-digit, so 1700000000} gives
  // 1700000000.
  const auto at = payload->find("\"exp\":");
  if (at == std::string::npos) return -1;
  return std::stoll(payload->substr(at + 6));
}

// What the scripted client's tunnel handler saw.
struct TunnelLog {
  int tunnels = 0;
  int heartbeats = 0;
};

// Answers a heartbeat probe; echoes any other request's body back reversed piece by piece,
// so a plain echo by mistake would not pass.
http2::Http2Handler TunnelHandler(std::shared_ptr<TunnelLog> seen) {
  return [seen](std::shared_ptr<http2::Http2ResponseWriter> w,
                std::shared_ptr<http2::Http2Request> r) -> asio::awaitable<void> {
    // Answered without reading the body and counted apart from tunnels, so a test can tell which
    // branch a request took. No status is set here; the proxy test expects 200.
    if (r->Header("X-HEARTBEAT") == "true") {
      ++seen->heartbeats;
      w->SetHeader("X-Heartbeat", "true");
      w->Finish();
      co_return;
    }
    // Counted on arrival, before any of the body is read, so a tunnel that never carries a byte
    // counts too.
    ++seen->tunnels;
    std::vector<char> buf(4096);
    for (;;) {
      // The answer depends on how the body is cut: "abc" read in one piece comes back as "cba",
      // but read as "ab" and "c" it would be "bac". Tests that compare the text therefore send a
      // few bytes in a single write.
      auto n = co_await r->Body->Read(asio::buffer(buf));
      if (!n) break;
      std::string piece(buf.data(), *n);
      std::reverse(piece.begin(), piece.end());
      auto wrote = co_await w->Write(asio::buffer(piece));
      if (!wrote) co_return;
      // Flushed after each piece, so that an answer need not wait for the request body to end.
      co_await w->Flush();
    }
    w->Finish();
  };
}

// The client's side of one control connection after the upgrade.
struct ScriptedControl {
  std::shared_ptr<conn::LoggedConn> ctl;
  std::shared_ptr<http2::Http2Conn> h2;
  std::shared_ptr<TunnelLog> tunnels = std::make_shared<TunnelLog>();
  // Shared with the detached coroutine in ServeHttp2, which sets it when the service returns.
  // Copies of this struct point to the same flag, so a test may keep a copy and still see the
  // change.
  std::shared_ptr<bool> serverEnded = std::make_shared<bool>(false);
};

// This file passes "ctl" for control connections and "remote" for proxy ones. A TLS configuration
// that can't be made comes back as an error, just like a failed dial.
asio::awaitable<util::Result<std::shared_ptr<conn::LoggedConn>>> DialServer(
    const LoopbackBridgeServer& server, std::string typ) {
  auto tls = conn::NewTlsConfig("localhost");
  if (!tls) co_return tls.error();
  co_return co_await conn::Dial(server.Address(), std::move(typ), *tls, "");
}

// ClientId is deliberately unlike the "loopback-client" the server hands out in AuthResp, so a
// check can tell what the client sent from what the server assigned.
msg::Auth TestAuth() {
  msg::Auth auth;
  auth.Version = "5";
  auth.MmVersion = "4.0";
  auth.TamsorinURL = "https://api.loopback.invalid";
  auth.TamsorinAuthToken = "api-token";
  auth.OS = "windows";
  auth.Arch = "amd64";
  auth.ClientId = "client-of-test";
  auth.MaximumNumberOfHTTP2ParallelStreams = 250;
  return auth;
}

// HTTP/2 served on the raw TLS stream of an upgraded connection, polls routed to the message
// connection and tunnel requests to the tunnel handler.
asio::awaitable<util::Result<ScriptedControl>> ServeHttp2(std::shared_ptr<conn::LoggedConn> ctl) {
  auto ex = co_await asio::this_coro::executor;
  ScriptedControl c;
  c.ctl = std::move(ctl);
  c.h2 = std::make_shared<http2::Http2Conn>(ex);
  c.h2->InitClientConnection();
  // The service runs detached and holds its own shared pointers, so it goes on after this function
  // has returned. The caller gets the connection back at once, possibly before any request was
  // served.
  asio::co_spawn(
      ex,
      [raw = c.ctl->GetRawConnection(), h2 = c.h2, tunnel = TunnelHandler(c.tunnels),
       ended = c.serverEnded]() -> asio::awaitable<void> {
        auto router = http2::ControlRequestRouter(h2, tunnel);
        co_await http2::ServeMessageConnection(raw, h2, http2::Http2ServerSettings{}, router);
        *ended = true;
      },
      asio::detached);
  co_return c;
}

// Auth, UpgradeToHTTP2Tunnel, then ServeHttp2.
asio::awaitable<util::Result<ScriptedControl>> Upgrade(const LoopbackBridgeServer& server) {
  // The two frames travel on the LoggedConn itself. From ServeHttp2 on, the same TLS stream
  // carries HTTP/2, so later messages have to go through the h2 member and not through ctl.
  auto dialled = co_await DialServer(server, "ctl");
  if (!dialled) co_return dialled.error();
  const msg::Auth auth = TestAuth();
  auto err = co_await msg::WriteMsg(**dialled, auth);
  if (err) co_return err;
  msg::UpgradeToHTTP2Tunnel up;
  err = co_await msg::ReadMsgInto(**dialled, up);
  if (err) co_return err;
  // A refusal is a well-formed frame, so reading it succeeds. It becomes an error here, and its
  // ErrorCode is lost; a test that needs the code has to read the frame itself.
  if (!up.Error.empty()) co_return util::Error{up.Error};
  co_return co_await ServeHttp2(*dialled);
}

// Takes exactly one message off the connection. One of another type is consumed as well and
// reported by its type name, so callers must read answers in the order in which the server sends
// them.
template <msg::Record T>
asio::awaitable<util::Result<T>> ReadAs(conn::Conn& c) {
  auto m = co_await msg::ReadMsg(c);
  if (!m) co_return m.error();
  if (auto* r = std::get_if<T>(&*m)) co_return *r;
  co_return util::Error{"unexpected " + std::string(msg::TypeName(*m))};
}

// A control connection the scripted client opened and upgraded, seen from both ends, with the
// AuthResp that came first (unless the server holds it back).
struct UpgradedControl {
  ScriptedControl Client;
  std::shared_ptr<ControlSession> Session;
  msg::AuthResp AuthResp;
};

// Pairs the new client with the server's control session 0, so it fits one call per server: after
// a second call, Client and Session would belong to different connections.
asio::awaitable<util::Result<UpgradedControl>> StartControl(LoopbackBridgeServer& server) {
  UpgradedControl c;
  auto up = co_await Upgrade(server);
  if (!up) co_return up.error();
  c.Client = *up;
  // AuthResp is the first message on the upgraded connection. It is read here so that the test's
  // first ReadAs gets the answer to its own request.
  if (server.Options().SendAuthResp) {
    auto err = co_await msg::ReadMsgInto(*c.Client.h2, c.AuthResp);
    if (err) co_return err;
  }
  auto session = co_await server.WaitForControl(0, kStep);
  if (!session) co_return session.error();
  c.Session = *session;
  co_return c;
}

class BridgeServerTest : public ::testing::Test {
 protected:
  // Runs before the test body, and so before any TLS configuration is made or connection dialled.
  void SetUp() override { InstallTestCa(); }
  // A fixture member, so it outlives the servers, sessions and connections that a test body builds
  // on it as locals.
  asio::io_context io;
};

// Sends one request of each kind, reading each answer before the next request, and then compares
// the server's record with what was sent.
TEST_F(BridgeServerTest, ControlConnectionAuthenticatesUpgradesAndAnswersEachRequest) {
  LoopbackBridgeServer server(io);
  // The two lifetimes are far apart, so the expiry alone shows which setting a token was made
  // with: 600 seconds for the one in AuthResp, 7200 for the renewed one.
  server.Options().TokenLifetime = 600s;
  server.Options().RenewedTokenLifetime = 7200s;
  server.Options().BridgePort = "45678";
  // Declared outside the coroutine, so both ends of the connection stay alive until RunFor has
  // returned.
  UpgradedControl control;
  auto ok = RunFor(
      io,
      [&]() -> asio::awaitable<void> {
        auto started = co_await StartControl(server);
        // gtest's own ASSERT macros contain a plain return, which a coroutine does not allow.
        // Stopping matters here because the next lines dereference the result; the softer EXPECT
        // checks are followed by an if for the same reason.
        CO_ASSERT_TRUE(started) << started.error().Text();
        control = *started;
        auto& h2 = *control.Client.h2;
        const msg::AuthResp& resp = control.AuthResp;
        EXPECT_EQ(resp.ClientId, "loopback-client");
        EXPECT_EQ(resp.MmVersion, "4.0");
        EXPECT_TRUE(resp.Error.empty());
        // A token issued at 1700000000 expires at 1700000600. The five seconds of slack cover the
        // time between issuing it and reading the clock here.
        EXPECT_NEAR(static_cast<double>(ExpOf(resp.JWT)), static_cast<double>(unixNow() + 600), 5.0);

        msg::ReqBridge req;
        req.ReqId = "00112233aabbccdd";
        req.BridgeName = "bridge-of-test";
        req.JWT = resp.JWT;
        auto err = co_await msg::WriteMsg(h2, req);
        EXPECT_FALSE(err) << err.Text();
        auto bridge = co_await ReadAs<msg::NewBridge>(h2);
        EXPECT_TRUE(bridge) << bridge.error().Text();
        if (bridge) {
          EXPECT_EQ(bridge->ReqId, "00112233aabbccdd");
          EXPECT_EQ(bridge->Port, "45678");
          EXPECT_TRUE(bridge->Error.empty());
        }

        msg::Ping ping{resp.JWT};
        err = co_await msg::WriteMsg(h2, ping);
        EXPECT_FALSE(err) << err.Text();
        auto pong = co_await ReadAs<msg::Pong>(h2);
        EXPECT_TRUE(pong) << pong.error().Text();

        msg::IssueNewJWTToken renew{resp.JWT};
        err = co_await msg::WriteMsg(h2, renew);
        EXPECT_FALSE(err) << err.Text();
        auto fresh = co_await ReadAs<msg::IssuewNewJWTTokenResp>(h2);
        EXPECT_TRUE(fresh) << fresh.error().Text();
        if (fresh) {
          EXPECT_NE(fresh->JWT, resp.JWT);
          EXPECT_NEAR(static_cast<double>(ExpOf(fresh->JWT)), static_cast<double>(unixNow() + 7200), 5.0);
        }

        // What the server recorded, in order.
        auto& s = *control.Session;
        EXPECT_EQ(s.Auth().ClientId, "client-of-test");
        EXPECT_EQ(s.Auth().TamsorinAuthToken, "api-token");
        EXPECT_EQ(s.Auth().MaximumNumberOfHTTP2ParallelStreams, 250);
        EXPECT_TRUE(s.Upgraded());
        // Index 0 is the first message of this type. It was the last of the three requests, so
        // once it is on record the count and order below can be checked.
        auto recorded = co_await s.WaitForMessage<msg::IssueNewJWTToken>(0, kStep);
        EXPECT_TRUE(recorded) << recorded.error().Text();
        EXPECT_EQ(s.Received().size(), 3u);
        if (s.Received().size() == 3u) {
          EXPECT_EQ(std::get<msg::ReqBridge>(s.Received()[0]).BridgeName, "bridge-of-test");
          EXPECT_EQ(std::get<msg::Ping>(s.Received()[1]).JWT, resp.JWT);
          EXPECT_TRUE(std::holds_alternative<msg::IssueNewJWTToken>(s.Received()[2]));
        }
        // One token went out in AuthResp and one in the answer to the renewal.
        EXPECT_EQ(s.IssuedTokens().size(), 2u);

        // With pings unanswered, a Ping is recorded and nothing comes back.
        server.Options().AnswerPings = false;
        // The option was changed on the running server, and the open session has to follow it
        // without a new connection.
        err = co_await msg::WriteMsg(h2, ping);
        EXPECT_FALSE(err);
        // Index 1, since the Ping answered earlier is number 0 of its type.
        auto second = co_await s.WaitForMessage<msg::Ping>(1, kStep);
        EXPECT_TRUE(second) << second.error().Text();
        // An answer would arrive with the next poll; let the client answer three more.
        const auto exchanged = h2.Exchanges();
        // Counted from a snapshot, since polls have been running all along: taken at 7, the wait
        // ends at 10.
        std::function<bool()> threeMore = [&h2, exchanged] { return h2.Exchanges() >= exchanged + 3; };
        auto polled = co_await WaitFor(threeMore, kStep, "three more polls");
        EXPECT_TRUE(polled) << polled.Text();
        // Both directions are checked: no message lies unread at the client, and none is still
        // queued at the server.
        EXPECT_EQ(h2.ReadQueued(), 0u);
        EXPECT_EQ(s.MessageConn()->WriteQueued(), 0u);
      }(),
      kTest);
  EXPECT_TRUE(ok);
}

// The reverse direction: the server starts the exchange. The order matters, as the garbage spoils
// the message stream and Close ends it, so the checks that need a working connection come first.
TEST_F(BridgeServerTest, CommandsReachTheClientAndCloseEndsItsHttp2Service) {
  LoopbackBridgeServer server(io);
  UpgradedControl control;
  auto ok = RunFor(
      io,
      [&]() -> asio::awaitable<void> {
        auto started = co_await StartControl(server);
        CO_ASSERT_TRUE(started) << started.error().Text();
        control = *started;
        auto& h2 = *control.Client.h2;
        auto s = control.Session;

        auto err = co_await s->SendReqProxy();
        EXPECT_FALSE(err) << err.Text();
        auto reqProxy = co_await ReadAs<msg::ReqProxy>(h2);
        EXPECT_TRUE(reqProxy) << reqProxy.error().Text();

        err = co_await s->SendReconnectClient("127.0.0.1:4443");
        EXPECT_FALSE(err) << err.Text();
        auto reconnect = co_await ReadAs<msg::ReconnectClient>(h2);
        EXPECT_TRUE(reconnect) << reconnect.error().Text();
        if (reconnect) {
          EXPECT_EQ(reconnect->NewInstanceUrl, "127.0.0.1:4443");
        }

        // A tunnel request on the control connection reaches the tunnel handler, not the
        // message connection.
        auto tunnel = co_await s->OpenTunnel(kStep);
        EXPECT_TRUE(tunnel) << tunnel.error().Text();
        if (tunnel) {
          // The temporary string lives until the end of the full expression, and so across the
          // co_await; the buffer does not dangle.
          auto wrote = co_await tunnel->RequestBody->Write(asio::buffer(std::string("abc")));
          EXPECT_TRUE(wrote);
          // Ends the request body, which lets the handler leave its read loop and finish the
          // response. Without it ReadBody would wait for an end that does not come.
          tunnel->RequestBody->Finish();
          auto head = co_await AwaitResponse(*tunnel, kStep);
          EXPECT_TRUE(head) << head.error().Text();
          if (head) {
            EXPECT_EQ(head->Status, 200);
          }
          auto body = co_await ReadBody(tunnel->ResponseBody, kStep);
          EXPECT_TRUE(body) << body.error().Text();
          if (body) {
            EXPECT_EQ(*body, "cba");
          }
        }
        EXPECT_EQ(control.Client.tunnels->tunnels, 1);

        // Garbage where a frame belongs: a length of 5 and "hello", which is no envelope.
        err = co_await s->SendRaw(std::string("\x05\0\0\0\0\0\0\0", 8));
        EXPECT_FALSE(err);
        err = co_await s->SendRaw("hello");
        EXPECT_FALSE(err);
        auto garbage = co_await msg::ReadMsg(h2);
        EXPECT_FALSE(garbage);

        // The session counts as ended at once, while the client's side learns of it through the
        // connection, hence the wait on its flag below.
        s->Close();
        EXPECT_TRUE(s->Ended());
        std::function<bool()> serviceEnded = [ended = control.Client.serverEnded] { return *ended; };
        auto waited = co_await WaitFor(serviceEnded, kStep, "the client's HTTP/2 service to end");
        EXPECT_TRUE(waited) << waited.Text();
        // A read after the service has ended must fail with a clear text rather than wait for a
        // message that can't come.
        auto afterClose = co_await msg::ReadMsg(h2);
        EXPECT_FALSE(afterClose);
        if (!afterClose) {
          EXPECT_EQ(afterClose.error().Text(), "connection closed");
        }
      }(),
      kTest);
  EXPECT_TRUE(ok);
}

// How the server's answers to Auth and its first frame after the upgrade reach the client.
TEST_F(BridgeServerTest, AnswersToAuthAsConfigured) {
  // Tells what the client gets as its first frame. Inside this test the name hides the Upgrade
  // helper; the steps are written out because the checks need the refusal's ErrorCode and the kind
  // of read error.
  enum class Upgrade { Accepted, Refused, Eof, BadFrame };
  struct Case {
    const char* name;
    // Applied to fresh default options before the server is built, so a case states only what
    // differs from the defaults.
    std::function<void(BridgeServerOptions&)> configure;
    Upgrade wantUpgrade;
    std::string wantError;  // Error of UpgradeToHTTP2Tunnel or AuthResp
    std::int64_t wantCode;
    std::string wantJwt;  // of AuthResp; "*" for a made token
  };
  const Case cases[] = {
      {"accepted", [](BridgeServerOptions&) {}, Upgrade::Accepted, "", 0, "*"},
      {"upgrade refused, bridge exists",
       [](BridgeServerOptions& o) {
         o.UpgradeError = "Bridge already exists";
         o.UpgradeErrorCode = 2;
       },
       Upgrade::Refused, "Bridge already exists", 2, ""},
      {"upgrade refused by the hook",
       [](BridgeServerOptions& o) {
         // The hook sees the client's Auth and edits the reply before it is sent: "no " plus
         // "client-of-test" gives the expected text, and the code stays 0.
         o.OnAuth = [](const msg::Auth& auth, msg::UpgradeToHTTP2Tunnel& up) {
           up.Error = "no " + auth.ClientId;
         };
       },
       Upgrade::Refused, "no client-of-test", 0, ""},
      {"closed right after Auth", [](BridgeServerOptions& o) { o.UpgradeReplyRaw = ""; }, Upgrade::Eof, "", 0,
       ""},
      {"garbage instead of the upgrade",
       [](BridgeServerOptions& o) { o.UpgradeReplyRaw = std::string("\x05\0\0\0\0\0\0\0hello", 13); },
       Upgrade::BadFrame, "", 0, ""},
      {"authentication refused",
       [](BridgeServerOptions& o) {
         // A refused authentication does not stop the upgrade. The error arrives afterwards in
         // AuthResp, over HTTP/2, which is why this case expects Accepted.
         o.AuthRespError = "bad token";
         o.AuthRespErrorCode = 7;
       },
       Upgrade::Accepted, "bad token", 7, ""},
      {"malformed token", [](BridgeServerOptions& o) { o.AuthRespJwt = "not-a-token"; }, Upgrade::Accepted,
       "", 0, "not-a-token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeServerOptions options;
    c.configure(options);
    // A new server for each case, so control session 0 is the connection this case dialled. Only
    // the io_context is shared between cases.
    LoopbackBridgeServer server(io, options);
    ScriptedControl client;
    auto ok = RunFor(
        io,
        [&]() -> asio::awaitable<void> {
          auto dialled = co_await DialServer(server, "ctl");
          CO_ASSERT_TRUE(dialled);
          const msg::Auth auth = TestAuth();
          auto err = co_await msg::WriteMsg(**dialled, auth);
          EXPECT_FALSE(err);
          msg::UpgradeToHTTP2Tunnel up;
          err = co_await msg::ReadMsgInto(**dialled, up);
          // The session is expected in every case, refused and broken ones included, so it is
          // fetched before the cases part.
          auto session = co_await server.WaitForControl(0, kStep);
          CO_ASSERT_TRUE(session);
          switch (c.wantUpgrade) {
            case Upgrade::Eof:
            case Upgrade::BadFrame:
              EXPECT_TRUE(err);
              // Compares both ways: a plain close must read as end of file, and garbage must read
              // as some other error.
              EXPECT_EQ(util::IsEof(err), c.wantUpgrade == Upgrade::Eof) << err.Text();
              {
                // The client can read the garbage before the server's write completes and it
                // closes.
                std::function<bool()> ended = [s = *session] { return s->Ended(); };
                auto waited = co_await WaitFor(ended, kStep, "the control session to end");
                EXPECT_TRUE(waited) << waited.Text();
              }
              co_return;
            case Upgrade::Refused: {
              EXPECT_FALSE(err) << err.Text();
              EXPECT_EQ(up.Error, c.wantError);
              EXPECT_EQ(up.ErrorCode, c.wantCode);
              // The server closes after refusing.
              msg::AuthResp none;
              // Reads once more only to see the close: end of file is the expected result, and any
              // message or other error fails the test.
              err = co_await msg::ReadMsgInto(**dialled, none);
              EXPECT_TRUE(util::IsEof(err)) << err.Text();
              EXPECT_TRUE((*session)->Ended());
              EXPECT_FALSE((*session)->Upgraded());
              co_return;
            }
            case Upgrade::Accepted:
              break;
          }
          EXPECT_FALSE(err) << err.Text();
          EXPECT_TRUE(up.Error.empty());
          auto upgraded = co_await ServeHttp2(*dialled);
          CO_ASSERT_TRUE(upgraded);
          client = *upgraded;
          msg::AuthResp resp;
          err = co_await msg::ReadMsgInto(*client.h2, resp);
          EXPECT_FALSE(err) << err.Text();
          // For accepted upgrades wantError and wantCode describe AuthResp; the upgrade frame
          // itself was checked to be free of errors above.
          EXPECT_EQ(resp.Error, c.wantError);
          EXPECT_EQ(resp.ErrorCode, c.wantCode);
          if (c.wantJwt == "*") {
            // An expiry in the future is enough for a made token. A malformed one without its dots
            // would give -1 from ExpOf and fail here.
            EXPECT_GT(ExpOf(resp.JWT), unixNow());
          } else {
            EXPECT_EQ(resp.JWT, c.wantJwt);
          }
        }(),
        kTest);
    EXPECT_TRUE(ok);
  }
}

// StartControl skips its AuthResp read when the option is off, so the bytes written below are the
// first thing the client reads as a message.
TEST_F(BridgeServerTest, HeldBackAuthRespLeavesTheFirstFrameToTheTest) {
  BridgeServerOptions options;
  options.SendAuthResp = false;
  LoopbackBridgeServer server(io, options);
  UpgradedControl control;
  auto ok = RunFor(
      io,
      [&]() -> asio::awaitable<void> {
        auto started = co_await StartControl(server);
        CO_ASSERT_TRUE(started) << started.error().Text();
        control = *started;
        auto& client = control.Client;
        auto session = control.Session;
        auto err = co_await session->SendRaw(std::string("\x05\0\0\0\0\0\0\0", 8));
        EXPECT_FALSE(err);
        err = co_await session->SendRaw("hello");
        EXPECT_FALSE(err);
        msg::AuthResp resp;
        err = co_await msg::ReadMsgInto(*client.h2, resp);
        EXPECT_TRUE(err);
        // The connection is still open, so the failure must be told apart from a close.
        EXPECT_FALSE(util::IsEof(err)) << err.Text();
        // Tokens are recorded when issued, and with AuthResp held back none was.
        EXPECT_TRUE(session->IssuedTokens().empty());

        // The client going away ends the session.
        client.ctl->Close();
        std::function<bool()> ended = [session] { return session->Ended(); };
        auto waited = co_await WaitFor(ended, kStep, "the control session to end");
        EXPECT_TRUE(waited) << waited.Text();
      }(),
      kTest);
  EXPECT_TRUE(ok);
}

TEST_F(BridgeServerTest, ProxyConnectionStartsAndCarriesTunnelsAndHeartbeats) {
  LoopbackBridgeServer server(io);
  auto seen = std::make_shared<TunnelLog>();
  // Owned outside the coroutine, because Run is spawned detached and may still be working on this
  // object when the test's coroutine ends.
  std::shared_ptr<http2::Http2Server> http2;
  auto ok = RunFor(
      io,
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto dialled = co_await DialServer(server, "remote");
        CO_ASSERT_TRUE(dialled);
        auto remote = *dialled;
        msg::RegProxy reg;
        reg.ClientId = "loopback-client";
        // Not a token the server made. StartProxy is expected all the same, and the text is only
        // compared with the server's record.
        reg.JWT = "token-of-test";
        auto err = co_await msg::WriteMsg(*remote, reg);
        EXPECT_FALSE(err);
        msg::StartProxy start;
        err = co_await msg::ReadMsgInto(*remote, start);
        EXPECT_FALSE(err) << err.Text();
        EXPECT_EQ(start.Url, server.Options().StartProxyUrl);
        http2 = std::make_shared<http2::Http2Server>(remote->GetRawConnection(), http2::Http2ServerSettings{},
                                                     TunnelHandler(seen));
        // Started only after StartProxy was read, since HTTP/2 takes over the same stream from
        // there.
        asio::co_spawn(ex, http2->Run(), asio::detached);

        auto session = co_await server.WaitForProxy(0, kStep);
        CO_ASSERT_TRUE(session);
        auto s = *session;
        EXPECT_EQ(s->RegProxy().ClientId, "loopback-client");
        EXPECT_EQ(s->RegProxy().JWT, "token-of-test");

        // Two tunnels at once, each its own byte stream.
        auto first = co_await s->OpenTunnel(kStep);
        auto second = co_await s->OpenTunnel(kStep, false);
        CO_ASSERT_TRUE(first && second);
        auto w1 = co_await first->RequestBody->Write(asio::buffer(std::string("one")));
        auto w2 = co_await second->RequestBody->Write(asio::buffer(std::string("two")));
        EXPECT_TRUE(w1 && w2);
        first->RequestBody->Finish();
        second->RequestBody->Finish();
        auto b1 = co_await ReadBody(first->ResponseBody, kStep);
        auto b2 = co_await ReadBody(second->ResponseBody, kStep);
        EXPECT_TRUE(b1 && b2);
        if (b1 && b2) {
          EXPECT_EQ(*b1, "eno");
          EXPECT_EQ(*b2, "owt");
        }

        auto probe = co_await s->Heartbeat(kStep);
        EXPECT_TRUE(probe) << probe.error().Text();
        if (probe) {
          EXPECT_EQ(probe->Head.Status, 200);
          EXPECT_EQ(http2::FindHttp2Header(probe->Head.Headers, "X-Heartbeat"), "true");
          EXPECT_EQ(probe->Body, "");
        }
        // Still two: the heartbeat took the handler's other branch and raised only its own count.
        EXPECT_EQ(seen->tunnels, 2);
        EXPECT_EQ(seen->heartbeats, 1);

        // A tunnel whose handler has nothing to answer yet: the bounded waits give up.
        auto silent = co_await s->OpenTunnel(kStep);
        EXPECT_TRUE(silent);
        if (silent) {
          // Nothing is written and the body isn't finished, so the handler stays in its first
          // read. Running out of time is the expected result here, so the limit is 100 ms instead
          // of kStep.
          auto head = co_await AwaitResponse(*silent, 100ms);
          EXPECT_FALSE(head);
          if (!head) {
            EXPECT_EQ(head.error().Text(), "timed out waiting for the response headers");
          }
          auto body = co_await ReadBody(silent->ResponseBody, 100ms);
          EXPECT_FALSE(body);
        }

        // The client going away ends the session.
        remote->Close();
        std::function<bool()> ended = [s] { return s->Ended(); };
        auto waited = co_await WaitFor(ended, kStep, "the proxy session to end");
        EXPECT_TRUE(waited) << waited.Text();
      }(),
      kTest);
  EXPECT_TRUE(ok);
}

// In both cases the client gets no StartProxy. The session must still be listed, must not count as
// started and must end without the client closing it.
TEST_F(BridgeServerTest, ProxyAnswersOtherThanStartProxy) {
  using Answer = BridgeServerOptions::ProxyAnswer;
  struct Case {
    const char* name;
    Answer reply;
    bool wantEof;
  };
  const Case cases[] = {
      {"closed without answer", Answer::Close, true},
      {"garbage", Answer::Garbage, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeServerOptions options;
    options.ProxyReply = c.reply;
    LoopbackBridgeServer server(io, options);
    auto ok = RunFor(
        io,
        [&]() -> asio::awaitable<void> {
          auto dialled = co_await DialServer(server, "remote");
          CO_ASSERT_TRUE(dialled);
          msg::RegProxy reg;
          reg.ClientId = "id";
          auto err = co_await msg::WriteMsg(**dialled, reg);
          EXPECT_FALSE(err);
          msg::StartProxy start;
          err = co_await msg::ReadMsgInto(**dialled, start);
          EXPECT_TRUE(err);
          // Tells a close, which reads as end of file, from garbage, which must give another
          // error.
          EXPECT_EQ(util::IsEof(err), c.wantEof) << err.Text();
          auto session = co_await server.WaitForProxy(0, kStep);
          EXPECT_TRUE(session);
          if (session) {
            EXPECT_FALSE((*session)->Started());
            std::function<bool()> ended = [s = *session] { return s->Ended(); };
            auto waited = co_await WaitFor(ended, kStep, "the proxy session to end");
            EXPECT_TRUE(waited) << waited.Text();
          }
        }(),
        kTest);
    EXPECT_TRUE(ok);
  }
}

TEST_F(BridgeServerTest, WaitsEndWithAnErrorWhenNothingComes) {
  LoopbackBridgeServer server(io);
  auto ok = RunFor(
      io,
      [&]() -> asio::awaitable<void> {
        // No client has dialled yet, so this wait can only time out; the short limit keeps the
        // test quick. The error names the awaited index.
        auto control = co_await server.WaitForControl(0, 50ms);
        EXPECT_FALSE(control);
        if (!control) {
          EXPECT_EQ(control.error().Text(), "timed out waiting for control connection 0");
        }
        // A first frame that is neither Auth nor RegProxy is rejected and recorded.
        auto dialled = co_await DialServer(server, "ctl");
        CO_ASSERT_TRUE(dialled);
        msg::Ping ping;
        auto err = co_await msg::WriteMsg(**dialled, ping);
        EXPECT_FALSE(err);
        std::function<bool()> rejected = [&] { return !server.Rejected().empty(); };
        auto waited = co_await WaitFor(rejected, kStep, "a rejection");
        EXPECT_TRUE(waited) << waited.Text();
        // The rejected connection must appear in neither list. The sum is zero only if both are
        // empty.
        EXPECT_EQ(server.Controls().size() + server.Proxies().size(), 0u);
      }(),
      kTest);
  EXPECT_TRUE(ok);
}

// The quote in the second argument is a character JSON has to escape, and the expiry must still be
// found next to it. Two dots make three parts, and '+', '/' and '=' do not belong to unpadded
// base64url.
TEST(MakeTestJwt, HasThreeBase64UrlPartsAndTheChosenExpiry) {
  const std::string jwt = MakeTestJwt(1700000000, "a\"b");
  EXPECT_EQ(std::count(jwt.begin(), jwt.end(), '.'), 2);
  EXPECT_EQ(jwt.find_first_of("+/="), std::string::npos);
  EXPECT_EQ(jwt.substr(0, jwt.find('.')),
            "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9");  // {"alg":"HS256","typ":"JWT"}
  EXPECT_EQ(ExpOf(jwt), 1700000000);
}

}  // namespace
}  // namespace bridge::testsupport
