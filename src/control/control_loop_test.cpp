// The control loop against the loopback bridge server: a whole run, its dispatch, its refusals
// and failures, moves, and the upgrade with the server's HTTP/2 start in the same TLS record.

#include "control/model.hpp"

#include "msg/frame.hpp"
#include "support/bridge_server.hpp"
#include "support/client_fixture.hpp"
#include "support/loopback.hpp"
#include "support/test_ca.hpp"
#include "util/id.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

namespace bridge::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::BridgeServerOptions;
using testsupport::CapturedLog;
using testsupport::ControlSession;
using testsupport::LoopbackBridgeServer;
using testsupport::RunFor;
using testsupport::WaitFor;
using Clock = std::chrono::system_clock;

constexpr auto kWait = 5s;    // one step of a test
constexpr auto kBound = 10s;  // the outer bound of RunFor around a step

// Short enough that a test sees several of each within its bounds.
HeartbeatPeriods shortPeriods() {
  HeartbeatPeriods p;
  p.Ping = 40ms;
  p.PongCheck = 10ms;
  p.Token = 40ms;
  p.PongTolerance = 300ms;
  return p;
}

// A control frame whose bytes the test chooses: prefix and envelope as two chunks, as the
// client's framing writes them.
std::pair<std::string, std::string> rawFrame(std::string envelope) {
  unsigned char prefix[msg::kLengthSize];
  msg::EncodeLength(static_cast<std::int64_t>(envelope.size()), prefix);
  return {std::string(reinterpret_cast<char*>(prefix), sizeof prefix), std::move(envelope)};
}

struct RunState {
  bool done = false;
  util::Error result;
  std::exception_ptr failure;
};

struct Fixture {
  CapturedLog logs;
  asio::io_context io;
  LoopbackBridgeServer server;
  std::shared_ptr<EventsQueue> queue = std::make_shared<EventsQueue>(io.get_executor());
  std::shared_ptr<EventsRegistry> registry = std::make_shared<EventsRegistry>(2, log::BridgeLogger());

  explicit Fixture(BridgeServerOptions o = {}) : server((testsupport::InstallTestCa(), io), std::move(o)) {}

  std::shared_ptr<Configuration> config() {
    auto c = std::make_shared<Configuration>();
    c->ServerAddress = server.Address();
    c->TamsorinAccessInfo.AuthToken = "api-token";
    c->TamsorinAccessInfo.ApiEndpoint = "https://api.loopback.invalid";
    c->BridgeName = "bridge-name";
    c->OrganizationId = 42;
    c->UserId = 7;
    c->ProxyType = "HTTP";
    c->MaximumFailedPongCount = 4;
    c->MaximumNumberOfHTTP2ParallelStreams = 250;
    return c;
  }
  std::shared_ptr<Model> model(std::shared_ptr<Configuration> c = nullptr) {
    auto m = newClientModel(io.get_executor(), c ? c : config(), queue, registry);
    m->SetHeartbeatPeriods(shortPeriods());
    return m;
  }

  std::shared_ptr<RunState> start(std::shared_ptr<Model> m, std::optional<TimePoint> until = std::nullopt,
                                  std::optional<util::Duration> wait = std::nullopt,
                                  std::shared_ptr<ControlConnCell> old = nullptr, std::string url = "") {
    auto state = std::make_shared<RunState>();
    auto run = [m, state, until, wait, old, url]() -> asio::awaitable<void> {
      state->result = co_await m->Run(until, wait, old, url);
      state->done = true;
    };
    asio::co_spawn(io, std::move(run), [state](std::exception_ptr e) {
      state->failure = e;
      state->done = true;
    });
    return state;
  }
  // The run's result once it has returned; fails the test when it does not within kWait.
  util::Error finish(const std::shared_ptr<RunState>& state) {
    auto got = RunFor(io, WaitFor([state] { return state->done; }, kWait, "the run's end"), kBound);
    EXPECT_TRUE(got && *got) << (got ? got->Text() : "");
    EXPECT_FALSE(state->failure) << "Run threw";
    return state->result;
  }
  std::shared_ptr<ControlSession> session(std::size_t nth) {
    auto s = RunFor(io, server.WaitForControl(nth, kWait), kBound);
    if (!s || !*s) {
      ADD_FAILURE() << "no control session " << nth;
      return nullptr;
    }
    return **s;
  }
  template <msg::Record T>
  std::optional<T> message(const std::shared_ptr<ControlSession>& s, std::size_t nth = 0) {
    auto m = RunFor(io, s->WaitForMessage<T>(nth, kWait), kBound);
    if (!m || !*m) {
      ADD_FAILURE() << "message not received: " << (m ? m->error().Text() : "timed out");
      return std::nullopt;
    }
    return **m;
  }
  void waitFor(std::function<bool()> pred, const char* what) {
    auto got = RunFor(io, WaitFor(std::move(pred), kWait, what), kBound);
    EXPECT_TRUE(got && *got) << what;
  }
  void send(const std::shared_ptr<ControlSession>& s, msg::Message m) {
    auto err = RunFor(io, s->Send(std::move(m)), kBound);
    ASSERT_TRUE(err && !*err);
  }
  void sendRaw(const std::shared_ptr<ControlSession>& s, std::string envelope) {
    auto [prefix, body] = rawFrame(std::move(envelope));
    auto e1 = RunFor(io, s->SendRaw(prefix), kBound);
    auto e2 = RunFor(io, s->SendRaw(body), kBound);
    ASSERT_TRUE(e1 && !*e1 && e2 && !*e2);
  }
  bool hasLine(log::Level level, std::string_view component, std::string_view text) const {
    for (const auto& m : logs.Messages(level, component))
      if (m == text) return true;
    return false;
  }
  bool hasLinePrefix(log::Level level, std::string_view component, std::string_view prefix) const {
    for (const auto& m : logs.Messages(level, component))
      if (m.starts_with(prefix)) return true;
    return false;
  }
};

// Something accepts TCP connections on 127.0.0.1 at the port of ":port".
void expectListening(asio::io_context& io, const std::string& localAddr) {
  const auto port = static_cast<std::uint16_t>(std::stoi(localAddr.substr(1)));
  auto dial = [&io, port]() -> asio::awaitable<bool> {
    asio::ip::tcp::socket socket(io);
    auto [ec] =
        co_await socket.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                      asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  };
  auto ok = RunFor(io, dial(), kBound);
  EXPECT_TRUE(ok && *ok) << "nothing listens at " << localAddr;
}

bool isHex16(const std::string& s) {
  return s.size() == 16 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(ControlLoop, FullRunAuthenticatesUpgradesAsksForTheBridgeAndPings) {
  Fixture f;
  auto m = f.model();
  // A reconnect after failed attempts: the upgrade puts the back-off back to its start.
  m->IncreaseConnectionWait();
  m->IncreaseConnectionWait();
  auto run = f.start(m);
  auto s = f.session(0);
  ASSERT_TRUE(s);

  const msg::Auth& auth = s->Auth();
  EXPECT_EQ(auth.Version, "5");
  EXPECT_EQ(auth.MmVersion, "4.0");
  EXPECT_EQ(auth.TamsorinURL, "https://api.loopback.invalid");
  EXPECT_EQ(auth.TamsorinAuthToken, "api-token");
  EXPECT_EQ(auth.BridgeUuid, "");
  EXPECT_EQ(auth.OS, "windows");
  EXPECT_EQ(auth.Arch, "amd64");
  EXPECT_EQ(auth.ClientId, util::CalculateClientId("bridge-name", 42));
  EXPECT_EQ(auth.MaximumNumberOfHTTP2ParallelStreams, 250);

  auto req = f.message<msg::ReqBridge>(s);
  ASSERT_TRUE(req);
  EXPECT_TRUE(isHex16(req->ReqId)) << req->ReqId;
  EXPECT_EQ(req->ClientId, "");
  EXPECT_EQ(req->TamsorinAccessInfo.AuthToken, "api-token");
  EXPECT_EQ(req->TamsorinAccessInfo.ApiEndpoint, "https://api.loopback.invalid");
  EXPECT_EQ(req->BridgeUuid, "");
  EXPECT_EQ(req->UserId, 7);
  EXPECT_EQ(req->OrgId, 42);
  EXPECT_EQ(req->BridgeName, "bridge-name");
  EXPECT_FALSE(req->Private);
  EXPECT_EQ(req->ProxyType, "HTTP");
  ASSERT_EQ(s->IssuedTokens().size(), 1u);
  EXPECT_EQ(req->JWT, s->IssuedTokens()[0]);
  EXPECT_EQ(m->Id(), "loopback-client");
  EXPECT_EQ(m->GetServerVersion(), "4.0");
  EXPECT_EQ(m->CurrentConnectionWaitInterval(), 5s);
  EXPECT_EQ(m->CurrentConnectionTotalRetryTime(), 0s);

  // Pings carry the token and are answered; a healthy connection keeps the back-off at rest.
  auto third = f.message<msg::Ping>(s, 2);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->JWT, s->IssuedTokens()[0]);
  EXPECT_FALSE(f.logs.Contains("Connection stale"));
  EXPECT_TRUE(f.hasLinePrefix(log::Level::Debug, "", "Remaining time in seconds: "));
  EXPECT_TRUE(
      f.hasLine(log::Level::Info, "client", "Setting number of maximum HTTP2 streams for session to 250\n"));
  EXPECT_TRUE(f.hasLine(log::Level::Debug, "client", "Connection upgraded"));

  // The server's NewBridge establishes the bridge behind a local HTTP proxy of ours.
  f.waitFor([m] { return m->GetConnStatus() == kBridgeEstablished; }, "bridge established");
  const Bridge bridge = m->GetBridge();
  EXPECT_EQ(bridge.Port, "40001");
  ASSERT_TRUE(bridge.LocalAddr.starts_with(":")) << bridge.LocalAddr;
  EXPECT_EQ(bridge.LocalAddr, m->ClientProxyURL());
  ASSERT_TRUE(m->GetTunnels()->HttpServer());
  EXPECT_FALSE(m->GetTunnels()->SocksServer());
  EXPECT_TRUE(f.hasLine(log::Level::Info, "client", "Establishing bridge"));
  EXPECT_TRUE(f.hasLine(log::Level::Info, "client", "Bridge established at port 40001"));
  expectListening(f.io, bridge.LocalAddr);

  // The server's close ends the run as a lost connection, and the raw connection goes too.
  s->Close();
  EXPECT_FALSE(f.finish(run));
  EXPECT_TRUE(f.hasLinePrefix(log::Level::Debug, "client", "control recovering from failure "));

  // A reconnect on the same model asks again with a fresh request id.
  auto second = f.start(m);
  auto s2 = f.session(1);
  ASSERT_TRUE(s2);
  auto req2 = f.message<msg::ReqBridge>(s2);
  ASSERT_TRUE(req2);
  EXPECT_TRUE(isHex16(req2->ReqId));
  EXPECT_NE(req2->ReqId, req->ReqId);
  s2->Close();
  EXPECT_FALSE(f.finish(second));
}

}  // namespace
}  // namespace bridge::client

namespace bridge::client {
namespace {

// Runs that end before the dispatch loop: each row's result, its log line, and the raw
// connection closed by the client where the server would have kept it open.
TEST(ControlLoop, SetUpFailuresEndTheRunAsTheFailureTableSays) {
  struct Case {
    const char* name;
    std::function<void(BridgeServerOptions&)> setUp;
    bool dialClosedPort;
    std::string wantResult;  // "*": any non-empty error
    log::Level wantLevel;
    std::string_view wantComponent;
    std::string wantLinePrefix;
    bool wantServerSeesClose;  // the server kept the connection; the client must close it
  };
  const Case cases[] = {
      {"dial refused",
       {},
       true,
       "",
       log::Level::Error,
       "client",
       "Unable to connect to server 127.0.0.1:",
       false},
      {"closed right after Auth", [](auto& o) { o.UpgradeReplyRaw = ""; }, false, "", log::Level::Debug,
       "client", "control recovering from failure ", false},
      {"garbage in place of the upgrade reply",
       [](auto& o) {
         auto [prefix, body] = rawFrame("not json");
         o.UpgradeReplyRaw = prefix + body;
       },
       false, "", log::Level::Debug, "client", "control recovering from failure ", false},
      {"upgrade refused",
       [](auto& o) {
         o.UpgradeError = "bridge busy";
         o.UpgradeErrorCode = 3;
       },
       false, "bridge busy", log::Level::Error, "client", "Failed to upgrade tunnel to HTTP2: bridge busy",
       false},
      {"code 2 outside a move is not retried",
       [](auto& o) {
         o.UpgradeError = "exists";
         o.UpgradeErrorCode = 2;
       },
       false, "exists", log::Level::Error, "client", "Failed to upgrade tunnel to HTTP2: exists", false},
      {"authentication refused", [](auto& o) { o.AuthRespError = "bad token"; }, false, "bad token",
       log::Level::Error, "client", "Failed to authenticate to server: bad token", true},
      {"empty bridge token", [](auto& o) { o.AuthRespJwt = ""; }, false, "*", log::Level::Error, "",
       "Failed to update token: ", true},
      {"bridge token not a token", [](auto& o) { o.AuthRespJwt = "a.b"; }, false, "*", log::Level::Error, "",
       "Failed to update token: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeServerOptions o;
    if (c.setUp) c.setUp(o);
    Fixture f(std::move(o));
    auto config = f.config();
    if (c.dialClosedPort) {
      asio::ip::tcp::acceptor closed(f.io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      config->ServerAddress = "127.0.0.1:" + std::to_string(closed.local_endpoint().port());
    }
    auto m = f.model(config);
    auto result = f.finish(f.start(m));
    if (c.wantResult == "*") {
      EXPECT_TRUE(result);
    } else {
      EXPECT_EQ(result.Text(), c.wantResult);
    }
    EXPECT_TRUE(f.hasLinePrefix(c.wantLevel, c.wantComponent, c.wantLinePrefix));
    // Only the listed failures are recovered from; a refusal is the caller's to report.
    EXPECT_EQ(f.hasLinePrefix(log::Level::Debug, "client", "control recovering from failure "), !result);
    EXPECT_FALSE(f.logs.Contains("Bridge established"));
    if (c.wantServerSeesClose) {
      auto s = f.session(0);
      ASSERT_TRUE(s);
      f.waitFor([s] { return s->Ended(); }, "the server sees the connection closed");
    }
  }
}

// Keep-alive refused on the control connection just before the upgrade: the connection is
// closed and the run ends as a failure to recover from.
TEST(ControlLoop, RefusedKeepAliveOnTheControlConnectionIsRecoveredFrom) {
  Fixture f;
  auto m = f.model();
  m->SetKeepAliveSetter([](asio::ip::tcp::socket&) { return util::Error{"keep-alive refused"}; });
  auto result = f.finish(f.start(m));
  EXPECT_FALSE(result) << result.Text();
  EXPECT_TRUE(f.hasLinePrefix(log::Level::Error, "client", "Failed to send keep alive connection: ctl:"));
  EXPECT_TRUE(f.logs.Contains(" keep-alive refused"));
  EXPECT_TRUE(f.hasLinePrefix(log::Level::Debug, "client", "control recovering from failure "));
  EXPECT_FALSE(f.logs.Contains("Bridge established"));
  auto s = f.session(0);
  ASSERT_TRUE(s);
  f.waitFor([s] { return s->Ended(); }, "the server sees the connection closed");
  EXPECT_EQ(s->Count<msg::ReqBridge>(), 0u);
}

// After the upgrade and before AuthResp nothing but the read watches the connection: its end
// must still end the run, and a frame that cannot be read is the caller's to report.
TEST(ControlLoop, AuthRespThatNeverComesOrCannotBeReadEndsTheRunWithTheReadError) {
  struct Case {
    const char* name;
    bool closeServer;
  };
  const Case cases[] = {{"the server's end closes the HTTP/2 service", true},
                        {"a malformed frame in place of AuthResp", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeServerOptions o;
    o.SendAuthResp = false;
    Fixture f(std::move(o));
    auto run = f.start(f.model());
    auto s = f.session(0);
    ASSERT_TRUE(s);
    f.waitFor([s] { return s->Upgraded(); }, "upgraded");
    if (c.closeServer) {
      s->Close();
    } else {
      f.sendRaw(s, "{not json");
    }
    EXPECT_TRUE(f.finish(run));
    EXPECT_FALSE(f.hasLinePrefix(log::Level::Debug, "client", "control recovering from failure "));
    if (!c.closeServer) f.waitFor([s] { return s->Ended(); }, "the server sees the connection closed");
  }
}

// A server that goes silent anywhere between accepting the connection and AuthResp is given
// up after the set-up bound, as a lost connection; once AuthResp is in, the bound no longer
// applies and the heartbeat alone watches the connection.
TEST(ControlLoop, ASilentServerIsGivenUpAfterTheSetUpBound) {
  enum class Silence { TlsHandshake, AfterAuth, AfterUpgrade, None };
  struct Case {
    const char* name;
    Silence silence;
  };
  const Case cases[] = {{"no TLS handshake", Silence::TlsHandshake},
                        {"Auth never answered", Silence::AfterAuth},
                        {"no AuthResp after the upgrade", Silence::AfterUpgrade},
                        {"a server that answers", Silence::None}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeServerOptions o;
    o.AnswerAuth = c.silence != Silence::AfterAuth;
    o.SendAuthResp = c.silence != Silence::AfterUpgrade;
    Fixture f(std::move(o));
    auto config = f.config();
    // Accepts TCP and never speaks TLS.
    asio::ip::tcp::acceptor mute(f.io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::ip::tcp::socket held(f.io);
    if (c.silence == Silence::TlsHandshake) {
      config->ServerAddress = "127.0.0.1:" + std::to_string(mute.local_endpoint().port());
      mute.async_accept(held, [](boost::system::error_code) {});
    }
    auto m = f.model(config);
    auto periods = shortPeriods();
    periods.SetUp = 300ms;
    m->SetHeartbeatPeriods(periods);
    auto run = f.start(m);

    if (c.silence == Silence::None) {
      auto s = f.session(0);
      ASSERT_TRUE(s);
      // Twenty pings 40 ms apart: well past the bound.
      ASSERT_TRUE(f.message<msg::Ping>(s, 19));
      EXPECT_FALSE(run->done);
      EXPECT_EQ(m->GetConnStatus(), kBridgeEstablished);
      s->Close();
      EXPECT_FALSE(f.finish(run));
      continue;
    }
    const util::Error result = f.finish(run);
    if (c.silence == Silence::AfterUpgrade) {
      // A failed AuthResp read is the caller's to report, as any other.
      EXPECT_TRUE(result);
    } else {
      EXPECT_FALSE(result) << result.Text();
      EXPECT_TRUE(f.hasLine(log::Level::Debug, "client", "control recovering from failure i/o timeout"));
    }
    if (c.silence != Silence::TlsHandshake) {
      auto s = f.session(0);
      ASSERT_TRUE(s);
      f.waitFor([s] { return s->Ended(); }, "the server sees the connection closed");
    }
  }
}

TEST(ControlLoop, DispatchGoesOnPastUnexpectedMessagesAndBridgeRefusals) {
  BridgeServerOptions o;
  o.NewBridgeError = "no ports left";
  Fixture f(std::move(o));
  auto m = f.model();
  auto run = f.start(m);
  auto s = f.session(0);
  ASSERT_TRUE(s);
  f.waitFor([&f] { return f.logs.Contains("Server failed to allocate bridge"); }, "refusal logged");
  EXPECT_TRUE(f.hasLine(log::Level::Error, "client", "Server failed to allocate bridge: no ports left"));
  EXPECT_EQ(m->GetConnStatus(), ConnStatus{0});
  EXPECT_FALSE(m->GetTunnels()->HttpServer());
  EXPECT_EQ(m->ClientProxyURL(), "");

  msg::ReqClientInfo info;
  info.ClientUuid = "uuid-1";
  info.JWT = "secret-token";
  f.send(s, info);
  f.waitFor([&f] { return f.logs.Contains("Ignoring unknown control message"); }, "warn line");
  bool found = false;
  for (const auto& l : f.logs.Lines()) {
    if (l.level == log::Level::Warn && l.message.starts_with("Ignoring unknown control message &{uuid-1 ")) {
      found = true;
      EXPECT_TRUE(l.message.ends_with("} ")) << l.message;
      EXPECT_EQ(l.message.find("secret-token"), std::string::npos) << l.message;
    }
  }
  EXPECT_TRUE(found);
  EXPECT_FALSE(run->done);

  // A later NewBridge without error establishes the bridge on the same run.
  msg::NewBridge again;
  again.Port = "40002";
  f.send(s, again);
  f.waitFor([m] { return m->GetConnStatus() == kBridgeEstablished; }, "bridge established");
  EXPECT_EQ(m->GetBridge().Port, "40002");
  EXPECT_FALSE(run->done);

  // A type nobody registered ends the run as a lost connection.
  f.sendRaw(s, R"({"Type":"NoSuchMessage","Payload":{}})");
  EXPECT_FALSE(f.finish(run));
  EXPECT_TRUE(f.hasLinePrefix(log::Level::Debug, "client", "control recovering from failure "));
  f.waitFor([s] { return s->Ended(); }, "the server sees the connection closed");
}

TEST(ControlLoop, TokenRenewalIsAskedForAtMost300SecondsBeforeExpiryAndThenUsed) {
  BridgeServerOptions o;
  o.TokenLifetime = 300s;
  Fixture f(std::move(o));
  auto m = f.model();
  auto run = f.start(m);
  auto s = f.session(0);
  ASSERT_TRUE(s);
  auto ask = f.message<msg::IssueNewJWTToken>(s);
  ASSERT_TRUE(ask);
  ASSERT_GE(s->IssuedTokens().size(), 1u);
  EXPECT_EQ(ask->JWT, s->IssuedTokens()[0]);

  // Pings switch to the renewed token once its answer has been handled. On a slow machine the
  // token timer may ask again before the first answer is in: any renewed token will do, and
  // the last answer handled is the one in use.
  auto renewedPing = [s] {
    const auto& issued = s->IssuedTokens();
    if (issued.size() < 2) return false;
    for (const auto& msg : s->Received())
      if (const auto* p = std::get_if<msg::Ping>(&msg);
          p && std::find(issued.begin() + 1, issued.end(), p->JWT) != issued.end())
        return true;
    return false;
  };
  f.waitFor(renewedPing, "a ping with the renewed token");
  f.waitFor([s, m] { return m->getJWTData().Token == s->IssuedTokens().back(); }, "the last renewal in use");
  EXPECT_NE(m->getJWTData().Token, s->IssuedTokens()[0]);
  EXPECT_TRUE(f.hasLine(log::Level::Info, "", "Receiving response for Refreshing JWT token"));

  // A renewed token that does not parse ends the run with the parser's error.
  msg::IssuewNewJWTTokenResp bad;
  bad.JWT = "garbage";
  f.send(s, bad);
  EXPECT_TRUE(f.finish(run));
  EXPECT_TRUE(f.hasLinePrefix(log::Level::Error, "", "Failed to refresh token: "));
  f.waitFor([s] { return s->Ended(); }, "the server sees the connection closed");
}

TEST(ControlLoop, StalePongsKillTheConnectionAndTheRunEndsWithNone) {
  BridgeServerOptions o;
  o.AnswerPings = false;
  Fixture f(std::move(o));
  auto config = f.config();
  config->MaximumFailedPongCount = 1;
  auto m = f.model(config);
  auto run = f.start(m);
  auto s = f.session(0);
  ASSERT_TRUE(s);
  EXPECT_FALSE(f.finish(run));
  EXPECT_TRUE(
      f.hasLinePrefix(log::Level::Info, "client", "Connection stale, haven't gotten PongMsg in 0 seconds"));
  EXPECT_TRUE(f.hasLine(log::Level::Info, "client",
                        "Maximum number of failed Pong messages reached. Killing connection"));
  // With a count of 1 the first stale report is also the kill, which records no report time.
  EXPECT_EQ(m->LastCheckForFailedPong(), 0);
  f.waitFor([s] { return s->Ended(); }, "the server sees the connection closed");
}

}  // namespace
}  // namespace bridge::client

namespace bridge::client {
namespace {

// Old run A receives ReconnectClient; B, on the event, is refused with code 2 and hands on
// to a follow-up event; C, on that one, is accepted and acknowledges once to A's connection.
TEST(ControlLoop, AMoveRefusedWithCode2ThenAcceptedAcknowledgesTheOldInstanceOnce) {
  Fixture f;
  auto a = f.model();
  auto runA = f.start(a);
  auto s0 = f.session(0);
  ASSERT_TRUE(s0);
  ASSERT_TRUE(f.message<msg::ReqBridge>(s0));

  const auto before = Clock::now();
  auto sent = RunFor(f.io, s0->SendReconnectClient("127.0.0.1:1"), kBound);
  ASSERT_TRUE(sent && !*sent);
  auto e1 = RunFor(f.io, f.queue->Take(), kBound);
  ASSERT_TRUE(e1 && *e1);
  const ConnectEvent move = **e1;
  EXPECT_EQ(move.ServerEndpointIndex, 0);
  EXPECT_EQ(move.NewInstanceUrl, "127.0.0.1:1");
  ASSERT_TRUE(move.RetryUntil);
  EXPECT_GE(*move.RetryUntil, before + 1h);
  EXPECT_LE(*move.RetryUntil, Clock::now() + 1h);
  EXPECT_FALSE(move.RetryWait);
  ASSERT_TRUE(move.OldInstanceConnection);
  ASSERT_TRUE(move.OldInstanceConnection->Get());
  EXPECT_EQ(move.OldInstanceConnection->Get()->GetType(), "http2-client");
  EXPECT_TRUE(f.logs.Contains("Reconnect received for server endpoint index 0\n"));
  EXPECT_FALSE(runA->done);

  // The manager counts the event before starting a bridge client for it.
  ASSERT_FALSE(f.registry->Add(EventKey(move)));  // false: counted
  int refusals = 1;
  f.server.Options().OnAuth = [&refusals](const msg::Auth&, msg::UpgradeToHTTP2Tunnel& answer) {
    if (refusals-- > 0) {
      answer.Error = "bridge already exists here";
      answer.ErrorCode = 2;
    }
  };
  auto b = f.model();
  auto resultB =
      f.finish(f.start(b, move.RetryUntil, move.RetryWait, move.OldInstanceConnection, move.NewInstanceUrl));
  EXPECT_EQ(resultB.Text(), "Bridge already exists");
  EXPECT_EQ(resultB.Kind(), util::ErrorKind::HandedOver);
  EXPECT_FALSE(f.logs.Contains("Failed to upgrade tunnel to HTTP2"));
  auto e2 = RunFor(f.io, f.queue->Take(), kBound);
  ASSERT_TRUE(e2 && *e2);
  const ConnectEvent next = **e2;
  EXPECT_EQ(next.RetryUntil, move.RetryUntil);
  EXPECT_EQ(next.RetryWait, std::optional<util::Duration>(5s));
  EXPECT_EQ(next.OldInstanceConnection, move.OldInstanceConnection);
  EXPECT_EQ(next.NewInstanceUrl, move.NewInstanceUrl);
  EXPECT_EQ(f.registry->Count(EventKey(move)), std::optional<std::int64_t>(0));  // handed on

  ASSERT_FALSE(f.registry->Add(EventKey(next)));
  auto c = f.model();
  auto runC = f.start(c, next.RetryUntil, next.RetryWait, next.OldInstanceConnection, next.NewInstanceUrl);
  auto s2 = f.session(2);
  ASSERT_TRUE(s2);
  ASSERT_TRUE(f.message<msg::ReqBridge>(s2));
  auto ack = f.message<msg::ReconnectClientResp>(s0);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->Error, "");
  EXPECT_EQ(ack->ErrorCode, 0);
  EXPECT_TRUE(f.hasLine(log::Level::Info, "client", "Sending acknowledgement to the old instance"));
  // Nothing more reaches the old instance while C runs: pings of C go to C's own server.
  ASSERT_TRUE(f.message<msg::Ping>(s2, 2));
  EXPECT_EQ(s0->Count<msg::ReconnectClientResp>(), 1u);
  EXPECT_FALSE(runA->done);
  EXPECT_FALSE(runC->done);

  s2->Close();
  EXPECT_FALSE(f.finish(runC));
  s0->Close();
  EXPECT_FALSE(f.finish(runA));
}

// The server's HTTP/2 start arrives in the same TLS record as UpgradeToHTTP2Tunnel: nothing
// of it may be lost between the frame reader and the HTTP/2 server.
TEST(ControlLoop, UpgradeReplyAndTheServersHttp2StartInOneTlsWrite) {
  std::size_t coalesced = 0;
  BridgeServerOptions o;
  o.CoalesceUpgradeReply = [&coalesced](std::size_t n) { coalesced = n; };
  Fixture f(std::move(o));
  auto m = f.model();
  auto run = f.start(m);
  auto s = f.session(0);
  ASSERT_TRUE(s);
  ASSERT_TRUE(f.message<msg::ReqBridge>(s));
  EXPECT_GT(coalesced, 24u + 9u) << "the reply was not sent together with the HTTP/2 start";
  EXPECT_EQ(m->Id(), "loopback-client");
  s->Close();
  EXPECT_FALSE(f.finish(run));
}

}  // namespace
}  // namespace bridge::client

namespace bridge::client {
namespace {

// On the control connection a request with the tunnel header is a tunnel into the local
// proxy, while the message connection's polls go on beside it.
TEST(ControlLoop, TunnelRequestsOnTheControlConnectionReachTheLocalProxy) {
  Fixture f;
  auto m = f.model();
  auto run = f.start(m);
  auto s = f.session(0);
  ASSERT_TRUE(s);
  f.waitFor([m] { return m->GetConnStatus() == kBridgeEstablished; }, "bridge established");

  auto tunnel = [s]() -> asio::awaitable<std::string> {
    auto opened = co_await s->OpenTunnel(kWait);
    if (!opened) co_return "open: " + opened.error().Text();
    // A target nobody listens on: the local HTTP proxy's own refusal comes back.
    const std::string connect = "CONNECT 127.0.0.1:1 HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n";
    auto wrote = co_await opened->RequestBody->Write(asio::buffer(connect));
    if (!wrote) co_return "write: " + wrote.error().Text();
    co_await opened->RequestBody->Flush();
    auto head = co_await testsupport::AwaitResponse(*opened, kWait);
    if (!head) co_return "response: " + head.error().Text();
    // The refusal's head is enough; how the tunnel ends is the tunnel handler's concern.
    std::string got;
    char buf[256];
    while (got.find("\r\n\r\n") == std::string::npos) {
      auto n = co_await opened->ResponseBody->Read(asio::buffer(buf));
      if (!n) co_return got + " / body: " + n.error().Text();
      got.append(buf, *n);
    }
    co_return got;
  };
  auto answer = RunFor(f.io, tunnel(), kBound);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 404 Not Found\r\n")) << *answer;
  const auto pings = s->Count<msg::Ping>();
  ASSERT_TRUE(f.message<msg::Ping>(s, pings));
  EXPECT_FALSE(run->done);
  s->Close();
  EXPECT_FALSE(f.finish(run));
}

}  // namespace
}  // namespace bridge::client
