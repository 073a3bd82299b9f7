// The whole program as the platform meets it: the real bridge_client against the fake REST
// API and loopback bridge servers, from log-in to a page fetched through a tunnel, and what
// it does when the platform misbehaves or the user interrupts it.

#include "e2e/program_fixture.hpp"
#include "support/web_server.hpp"

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <signal.h>

#include <regex>
#include <string>
#include <vector>

namespace bridge::e2e {
namespace {

using testsupport::ApiFault;
using testsupport::ApiRequest;
using testsupport::ApiRoute;
using testsupport::LoopbackBridgeServer;
using testsupport::WaitDuration;

constexpr auto kStep = 10s;         // one exchange between the program and a fake
constexpr auto kProgramStep = 20s;  // the program's set-up (log-in over TLS included)
constexpr auto kReconnect = 15s;    // the program's own 5-second reconnect wait, and some

std::string Ready(const std::string& name) { return "Bridge \"" + name + "\" ready to connect!\n"; }

// The body of the login request for these credentials, byte for byte.
std::string LoginBody(const std::string& email, const std::string& password) {
  return "{\n      \"email\": \"" + email + "\", \n      \"password\": \"" + password +
         "\",\n\t\t\t\"extended\": false\n    }";
}

class Program : public ProgramFixture {
 protected:
  void ExpectOneLogoutOn(int sig);
};

TEST_F(Program, LogsInByEmailAndPasswordAndAsksForItsBridge) {
  // A password that must be escaped to stay valid JSON, and a password and name beyond ASCII
  // (on Windows they reach the program only through its wide command line).
  testsupport::ApiAccount account;
  account.Password = "pa\"ss\\w\xc3\xb6rd";
  const std::string name = "b\xc3\xb4x-\xe7\xae\xb1";
  Call([&] {
    api = std::make_unique<testsupport::FakeApi>(io.get_executor(), testsupport::ServerCert::Good, account);
  });
  auto& bridge = AddBridge();

  auto program = Start(Args(bridge.Address(), {"-e", account.Email, "-p", account.Password, "-n", name}));
  ASSERT_TRUE(program->WaitFor(Ready(name), kProgramStep)) << program->Out();
  auto seen = Await(BridgeRequested(bridge, 0, kStep));
  ASSERT_TRUE(seen) << seen.error().Text() << "\n" << program->Out();

  const auto logins = api->RequestsTo(ApiRoute::Login);
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].Method, "POST");
  EXPECT_EQ(logins[0].Target, "/api/v1/auth/login");
  EXPECT_EQ(logins[0].Header("Content-Type"), "application/json");
  EXPECT_FALSE(logins[0].HasHeader("Authorization"));
  EXPECT_EQ(logins[0].Body, LoginBody(account.Email, "pa\\\"ss\\\\w\xc3\xb6rd"));

  const auto users = api->RequestsTo(ApiRoute::User);
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].Method, "GET");
  EXPECT_EQ(users[0].Header("Authorization"), "Bearer " + account.Token);

  // The login's token and the user record reach the bridge server.
  EXPECT_EQ(seen->auth.TamsorinAuthToken, account.Token);
  EXPECT_EQ(seen->auth.TamsorinURL, api->BaseUrl());
  EXPECT_EQ(seen->reqBridge.UserId, account.UserId);
  EXPECT_EQ(seen->reqBridge.OrgId, account.OrganizationId);
  EXPECT_EQ(seen->reqBridge.BridgeName, name);
  EXPECT_EQ(program->Err(), "");
}

TEST_F(Program, TokenModeMakesNoLoginCallAndNoLogout) {
  api->AcceptToken("t0k3n");
  auto& bridge = AddBridge();
  const auto& account = api->GetAccount();
  // E-mail address and password given as well are not used.
  auto program = Start(
      Args(bridge.Address(), {"--token", "t0k3n", "-e", account.Email, "-p", account.Password, "-n", "box"}));
  ASSERT_TRUE(program->WaitFor(Ready("box"), kProgramStep)) << program->Out();
  auto seen = Await(BridgeRequested(bridge, 0, kStep));
  ASSERT_TRUE(seen) << seen.error().Text();
  EXPECT_EQ(seen->auth.TamsorinAuthToken, "t0k3n");
  EXPECT_TRUE(api->RequestsTo(ApiRoute::Login).empty());
  const auto users = api->RequestsTo(ApiRoute::User);
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].Header("Authorization"), "Bearer t0k3n");

  program->Signal(SIGINT);
  const auto exit = program->WaitForExit(kStep);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->Status, 1);
  EXPECT_TRUE(api->RequestsTo(ApiRoute::Logout).empty());
}

// Ctrl-C (interrupt) or closing the console (terminate) after a password login: one logout
// with the login's token, then status 1.
void Program::ExpectOneLogoutOn(int sig) {
  auto& bridge = AddBridge();
  const auto& account = api->GetAccount();
  auto program = Start(
      Args(bridge.Address(), {"-e", account.Email, "-p", account.Password, "-n", "box", "-l", "DEBUG"}));
  ASSERT_TRUE(program->WaitFor(Ready("box"), kProgramStep)) << program->Out();
  auto seen = Await(BridgeRequested(bridge, 0, kStep));
  ASSERT_TRUE(seen) << seen.error().Text();

  program->Signal(sig);
  const auto exit = program->WaitForExit(kStep);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->Status, 1);
  EXPECT_NE(program->Out().find("Shutting down"), std::string::npos) << program->Out();
  const auto logouts = api->RequestsTo(ApiRoute::Logout);
  ASSERT_EQ(logouts.size(), 1u);
  EXPECT_EQ(logouts.back().Method, "POST");
  EXPECT_EQ(logouts.back().Header("Authorization"), "Bearer " + account.Token);
  EXPECT_EQ(logouts.back().Body, "");
}

TEST_F(Program, InterruptAfterPasswordLoginLogsOutOnce) { ExpectOneLogoutOn(SIGINT); }

TEST_F(Program, TerminateAfterPasswordLoginLogsOutOnce) {
  if (WindowsProgram()) {
    GTEST_SKIP() << "wine ends a Windows program on SIGTERM without a console event, so closing "
                    "the console cannot be played to the program under wine";
  }
  ExpectOneLogoutOn(SIGTERM);
}

// Each endpoint is one connect event: its own set-up message and its own control connection.
TEST_F(Program, TwoEndpointsGetTwoBridgeClients) {
  auto& first = AddBridge();
  auto& second = AddBridge();
  const auto& account = api->GetAccount();
  auto program = Start(Args(first.Address() + ";" + second.Address(),
                            {"-e", account.Email, "-p", account.Password, "-n", "box"}));
  ASSERT_TRUE(program->WaitFor(Ready("box"), kProgramStep, testsupport::ChildProcess::Stream::Out, 2))
      << program->Out();
  auto atFirst = Await(BridgeRequested(first, 0, kStep));
  ASSERT_TRUE(atFirst) << atFirst.error().Text();
  auto atSecond = Await(BridgeRequested(second, 0, kStep));
  ASSERT_TRUE(atSecond) << atSecond.error().Text();
  EXPECT_NE(atFirst->reqBridge.ReqId, atSecond->reqBridge.ReqId);
  EXPECT_EQ(Call([&] { return first.Controls().size() + second.Controls().size(); }), 2u);
  EXPECT_EQ(api->RequestsTo(ApiRoute::Login).size(), 2u);  // each set-up logs in
}

// All initial connects share one event key; the default limit of 2 refuses the third.
TEST_F(Program, ThirdEndpointIsRefusedByTheDefaultPerKeyLimit) {
  auto& first = AddBridge();
  auto& second = AddBridge();
  auto& third = AddBridge();
  api->AcceptToken("t0k3n");
  auto program = Start(Args(first.Address() + ";" + second.Address() + ";" + third.Address(),
                            {"--token", "t0k3n", "-n", "box", "-l", "DEBUG"}));
  ASSERT_TRUE(program->WaitFor("Too many active events for key: ", kProgramStep)) << program->Out();
  ASSERT_TRUE(program->WaitFor(Ready("box"), kProgramStep, testsupport::ChildProcess::Stream::Out, 2));
  auto atFirst = Await(BridgeRequested(first, 0, kStep));
  ASSERT_TRUE(atFirst) << atFirst.error().Text();
  auto atSecond = Await(BridgeRequested(second, 0, kStep));
  ASSERT_TRUE(atSecond) << atSecond.error().Text();
  // The refused event is gone for good: its endpoint is never set up nor dialled.
  EXPECT_EQ(program->Count(Ready("box")), 2u);
  EXPECT_EQ(program->Count("Starting bridge client for server " + third.Address()), 0u);
  EXPECT_EQ(Call([&] { return third.Accepted(); }), 0);
}

TEST_F(Program, ReconnectsWithAFreshRequestAfterTheServerDropsTheControlConnection) {
  auto& bridge = AddBridge();
  api->AcceptToken("t0k3n");
  auto program = Start(Args(bridge.Address(), {"--token", "t0k3n", "-n", "box"}));
  auto before = Await(BridgeRequested(bridge, 0, kProgramStep));
  ASSERT_TRUE(before) << before.error().Text() << "\n" << program->Out();

  Call([&] { bridge.Controls().at(0)->Close(); });
  ASSERT_TRUE(program->WaitFor("Waiting 5s before re-connecting to " + bridge.Address(), kStep))
      << program->Out();
  auto after = Await(BridgeRequested(bridge, 1, kReconnect));
  ASSERT_TRUE(after) << after.error().Text() << "\n" << program->Out();
  EXPECT_FALSE(after->reqBridge.ReqId.empty());
  EXPECT_NE(after->reqBridge.ReqId, before->reqBridge.ReqId);
  EXPECT_EQ(after->auth.TamsorinAuthToken, "t0k3n");
  // One bridge client retrying, not a second set-up.
  EXPECT_EQ(program->Count(Ready("box")), 1u);
}

// A budget of 10 seconds against an endpoint that refuses: waits of 5 and 10 seconds, then the
// client gives up (without the 5-minute report) and frees its event; with no other client
// left, the program ends with status 3.
TEST_F(Program, RetryBudgetEndsTheClient) {
  RefusingAddress nowhere(io);
  api->AcceptToken("t0k3n");
  auto program = Start(
      Args(nowhere.Address(), {"--token", "t0k3n", "-n", "box", "-l", "DEBUG", "--max-retry-time", "10s"}));
  const std::string waiting = "before re-connecting to " + nowhere.Address();
  ASSERT_TRUE(program->WaitFor("Waiting 5s " + waiting, kProgramStep)) << program->Out();
  ASSERT_TRUE(program->WaitFor("Waiting 10s " + waiting, kReconnect)) << program->Out();
  // The event's count is released when the client task ends.
  ASSERT_TRUE(program->WaitFor("Decrease event key ", kReconnect)) << program->Out();
  const std::string out = program->Out();
  EXPECT_EQ(program->Count("Waiting "), 2u) << out;
  // Three attempts: the first, and one after each wait.
  EXPECT_EQ(program->Count("Unable to connect to server " + nowhere.Address() + " : "), 3u) << out;
  EXPECT_EQ(program->Count("control recovering from failure "), 3u) << out;
  EXPECT_EQ(program->Count("Unable to connect to server " + nowhere.Address() + " after"), 0u) << out;
  const auto exit = program->WaitForExit(kStep);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->Status, 3);
}

// The server moves the bridge to another instance; with the host name override the new
// bridge client dials that instance and tells the old one it arrived.
TEST_F(Program, MovesToTheNewInstanceAndAcknowledgesTheOldOne) {
  auto& oldInstance = AddBridge();
  auto& newInstance = AddBridge();
  api->AcceptToken("t0k3n");
  auto program = Start(Args(oldInstance.Address(), {"--token", "t0k3n", "-n", "box", "-l", "DEBUG",
                                                    "--enable-shutdown-new-hostname-override"}));
  auto before = Await(BridgeRequested(oldInstance, 0, kProgramStep));
  ASSERT_TRUE(before) << before.error().Text() << "\n" << program->Out();

  auto move = [&]() -> asio::awaitable<util::Result<msg::ReconnectClientResp>> {
    auto old = oldInstance.Controls().at(0);
    auto err = co_await old->SendReconnectClient(newInstance.Address());
    if (err) co_return err;
    auto arrived = co_await BridgeRequested(newInstance, 0, kStep);
    if (!arrived) co_return arrived.error();
    co_return co_await old->WaitForMessage<msg::ReconnectClientResp>(0, kStep);
  };
  auto ack = Await(move());
  ASSERT_TRUE(ack) << ack.error().Text() << "\n" << program->Out();
  EXPECT_EQ(ack->Error, "");
  EXPECT_EQ(ack->ErrorCode, 0);
  EXPECT_NE(program->Out().find("Sending acknowledgement to the old instance"), std::string::npos);
  EXPECT_EQ(program->Count(Ready("box")), 2u);
  // The new bridge client went to the new instance, not to the configured endpoint.
  EXPECT_EQ(Call([&] { return oldInstance.Controls().size(); }), 1u);
  EXPECT_EQ(Call([&] { return newInstance.Controls().size(); }), 1u);
}

// The road of one request: ReqProxy, a proxy connection, a tunnel request whose body asks the
// local proxy for a CONNECT to a web server on this machine, and the page coming back.
TEST_F(Program, FetchesAPageThroughATunnel) {
  const std::string page = "<html><body>reached through the bridge</body></html>";
  auto& bridge = AddBridge();
  auto& web = Make<testsupport::WebServer>(io.get_executor(), page);
  const std::uint16_t webPort = web.Port();
  api->AcceptToken("t0k3n");
  auto program = Start(Args(bridge.Address(), {"--token", "t0k3n", "-n", "box"}));
  auto seen = Await(BridgeRequested(bridge, 0, kProgramStep));
  ASSERT_TRUE(seen) << seen.error().Text() << "\n" << program->Out();

  auto reply = Await(FetchPage(bridge, 0, 0, webPort, page, kStep));
  ASSERT_TRUE(reply) << reply.error().Text() << "\n" << program->Out();
  EXPECT_TRUE(reply->connect.starts_with("HTTP/1.1 200")) << reply->connect;
  EXPECT_TRUE(reply->page.starts_with("HTTP/1.1 200")) << reply->page;
  EXPECT_NE(reply->page.find(page), std::string::npos) << reply->page;
  const auto heads = web.RequestHeads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_TRUE(heads[0].starts_with("GET /index.html HTTP/1.1")) << heads[0];
}

// Every secret passes through a whole session at debug level, on the console and in a JSON
// log file: the password login, the API token, a bridge token renewed once and sent back in
// Ping and RegProxy. The fixture finds any of them in the clear when the test ends; here the
// session is driven far enough that each was used.
TEST_F(Program, SecretsStayMaskedInDebugLogs) {
  testsupport::BridgeServerOptions options;
  options.TokenLifetime = 200s;  // within the renewal threshold: renewed at the first token check
  auto& bridge = AddBridge(options);
  const auto& account = api->GetAccount();
  const std::string logFile = LogFile("client.json");
  for (const auto& output : {std::string("stdout"), logFile}) {
    SCOPED_TRACE(output);
    const std::size_t nth = Call([&] { return bridge.Controls().size(); });
    auto program = Start(Args(bridge.Address(), {"-e", account.Email, "-p", account.Password, "-n", "box",
                                                 "-l", "DEBUG", "-o", output}));
    auto used = [&]() -> asio::awaitable<util::Error> {
      auto control = co_await bridge.WaitForControl(nth, kProgramStep);
      if (!control) co_return control.error();
      auto renewal = co_await (*control)->WaitForMessage<msg::IssueNewJWTToken>(0, kProgramStep);
      if (!renewal) co_return renewal.error();
      // Pings follow every 5 s; one of the next carries the renewed token.
      for (std::size_t n = 0; n < 4; ++n) {
        auto ping = co_await (*control)->WaitForMessage<msg::Ping>(n, kProgramStep);
        if (!ping) co_return ping.error();
        if ((*control)->IssuedTokens().size() == 2 && ping->JWT == (*control)->IssuedTokens().back()) {
          auto err = co_await (*control)->SendReqProxy();
          if (err) co_return err;
          auto proxy = co_await bridge.WaitForProxy(nth, kStep);
          if (!proxy) co_return proxy.error();
          co_return util::Error{};
        }
      }
      co_return util::Error{"no Ping carried the renewed token"};
    };
    auto err = Await(used(), 60s);
    ASSERT_FALSE(err) << err.Text() << "\n" << program->Out();
    program->Signal(SIGINT);
    const auto exit = program->WaitForExit(kStep);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->Status, 1);
  }
  EXPECT_EQ(api->RequestsTo(ApiRoute::Logout).size(), 2u);
}

// A proxy connection that the server answers with garbage fails alone: the control connection
// stays, and the next ReqProxy gets a working proxy connection.
TEST_F(Program, GarbageOnAProxyConnectionLeavesTheControlConnectionUp) {
  testsupport::BridgeServerOptions options;
  options.ProxyReply = testsupport::BridgeServerOptions::ProxyAnswer::Garbage;
  auto& bridge = AddBridge(options);
  api->AcceptToken("t0k3n");
  auto program = Start(Args(bridge.Address(), {"--token", "t0k3n", "-n", "box"}));
  auto seen = Await(BridgeRequested(bridge, 0, kProgramStep));
  ASSERT_TRUE(seen) << seen.error().Text() << "\n" << program->Out();

  auto proxies = [&]() -> asio::awaitable<util::Result<testsupport::ProbeAnswer>> {
    auto control = bridge.Controls().at(0);
    auto err = co_await control->SendReqProxy();
    if (err) co_return err;
    auto refused = co_await bridge.WaitForProxy(0, kStep);
    if (!refused) co_return refused.error();
    auto first = *refused;
    std::function<bool()> ended = [first] { return first->Ended(); };
    auto waited = co_await testsupport::WaitFor(ended, kStep, "the refused proxy connection's end");
    if (!waited) co_return waited.Error();

    bridge.Options().ProxyReply = testsupport::BridgeServerOptions::ProxyAnswer::StartProxy;
    err = co_await control->SendReqProxy();
    if (err) co_return err;
    auto accepted = co_await bridge.WaitForProxy(1, kStep);
    if (!accepted) co_return accepted.error();
    if (control->Ended())
      co_return util::Error{"the control connection ended: " + control->EndError().Text()};
    co_return co_await (*accepted)->Heartbeat(kStep);
  };
  auto probe = Await(proxies());
  ASSERT_TRUE(probe) << probe.error().Text() << "\n" << program->Out();
  EXPECT_EQ(probe->Head.Status, 200);
  EXPECT_EQ(Call([&] { return bridge.Controls().size(); }), 1u);
  EXPECT_EQ(program->Count("Waiting "), 0u) << program->Out();
}

// REST answers that are not what the API describes: the set-up message with the API's text,
// and the program goes on (no crash, no hang) until interrupted. A login that fails installs
// no interrupt handler, so the interrupt then ends the program the system's way.
TEST_F(Program, RestAnswersThatAreNotWhatTheApiDescribes) {
  RefusingAddress nowhere(io);
  const std::string base = api->BaseUrl();
  const auto& account = api->GetAccount();
  struct Case {
    const char* name;
    ApiRoute route;
    std::optional<ApiFault> fault;
    std::string password;
    std::string text;  // on standard output
    bool loggedIn;     // an interrupt handler is installed
  };
  const Case cases[] = {
      {"login refused", ApiRoute::Login, std::nullopt, "wrong",
       "Unable to login : (401) Invalid email or password", false},
      {"login answer not JSON", ApiRoute::Login, ApiFault::NotJson(), account.Password,
       "Unable to login : () Invalid login response from Tamsorin @ " + base, false},
      {"login answer of the wrong types", ApiRoute::Login, ApiFault::WrongTypes(), account.Password,
       "Unable to login : () Invalid login response from Tamsorin @ " + base, false},
      {"login answer empty", ApiRoute::Login, ApiFault::EmptyBody(), account.Password,
       "Unable to login : () Unable to login to Tamsorin @ " + base, false},
      {"login answer 500 without a body", ApiRoute::Login, ApiFault::WithStatus(500, ""), account.Password,
       "Unable to login : () Unable to login to Tamsorin @ " + base, false},
      {"login connection reset", ApiRoute::Login, ApiFault::ResetAtOnce(), account.Password,
       "Unable to login : () Unable to login to Tamsorin @ " + base, false},
      {"user answer not JSON", ApiRoute::User, ApiFault::NotJson(), account.Password,
       "Unable to get user info : () Invalid get user info response from Tamsorin @ " + base, true},
      {"user answer refused", ApiRoute::User,
       ApiFault::WithStatus(401, R"({"Success":false,"Error":{"Code":"401","Message":"Unauthorized"}})"),
       account.Password, "Unable to get user info : (401) Unauthorized", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api->ClearFaults();
    if (c.fault) api->SetFault(c.route, *c.fault);
    const auto logoutsBefore = api->RequestsTo(ApiRoute::Logout).size();
    auto program = Start(Args(nowhere.Address(), {"-e", account.Email, "-p", c.password, "-n", "box"}));
    ASSERT_TRUE(program->WaitFor(c.text, kProgramStep)) << program->Out();
    ASSERT_TRUE(program->WaitFor("unable to create client: ", kStep)) << program->Out();
    EXPECT_EQ(program->Count("ready to connect"), 0u);
    // No set-up can succeed, so nothing is left to do: the program ends by itself with status
    // 3, after giving back a log-in it made.
    const auto exit = program->WaitForExit(kStep);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->Status, 3) << program->Out();
    EXPECT_EQ(api->RequestsTo(ApiRoute::Logout).size() - logoutsBefore, c.loggedIn ? 1u : 0u);
    EXPECT_EQ(program->Err(), "");
  }
}

// An answer cut off in its body ends the program: status 1 and the read error on standard
// error after the local date and time.
TEST_F(Program, RestAnswerCutOffInItsBodyEndsTheProgram) {
  RefusingAddress nowhere(io);
  const auto& account = api->GetAccount();
  const std::regex stamped(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .+\n)");
  for (const auto& [name, fault] : {std::pair{"closed mid-body", ApiFault::CloseMidBody()},
                                    std::pair{"reset mid-body", ApiFault::ResetMidBody()}}) {
    SCOPED_TRACE(name);
    api->ClearFaults();
    api->SetFault(ApiRoute::Login, fault);
    auto program = Start(Args(nowhere.Address(), {"-e", account.Email, "-p", account.Password, "-n", "box"}));
    const auto exit = program->WaitForExit(kProgramStep);
    ASSERT_TRUE(exit.has_value()) << program->Out();
    EXPECT_EQ(exit->Status, 1);
    EXPECT_TRUE(std::regex_match(program->Err(), stamped)) << program->Err();
    EXPECT_EQ(program->Count("ready to connect"), 0u);
  }
}

// A bridge server that answers garbage makes the client reconnect; the program stays up.
TEST_F(Program, GarbageFromTheBridgeServerMakesTheClientReconnect) {
  enum class After { Auth, Upgrade, ReqBridge };  // where the garbage goes
  struct Case {
    const char* name;
    After after;
    std::string bytes;  // empty: the connection is closed there instead
  };
  const std::string notJson("\x07\0\0\0\0\0\0\0garbage", 15);  // a frame whose envelope is no JSON
  const Case cases[] = {
      {"garbage instead of the upgrade answer", After::Auth, notJson},
      {"closed instead of the upgrade answer", After::Auth, ""},
      {"garbage instead of AuthResp", After::Upgrade, "this is not a frame at all"},
      {"garbage in the dispatch loop", After::ReqBridge, notJson},
  };
  api->AcceptToken("t0k3n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::BridgeServerOptions options;
    if (c.after == After::Auth) options.UpgradeReplyRaw = c.bytes;
    options.SendAuthResp = c.after != After::Upgrade;
    auto& bridge = AddBridge(options);
    auto program = Start(Args(bridge.Address(), {"--token", "t0k3n", "-n", "box"}));
    if (c.after != After::Auth) {
      auto garbage = [&]() -> asio::awaitable<util::Error> {
        auto control = co_await bridge.WaitForControl(0, kProgramStep);
        if (!control) co_return control.error();
        auto session = *control;
        std::function<bool()> upgraded = [session] { return session->Upgraded() || session->Ended(); };
        auto waited = co_await testsupport::WaitFor(upgraded, kStep, "upgrade");
        if (!waited) co_return waited.Error();
        if (c.after == After::ReqBridge) {
          auto req = co_await session->WaitForMessage<msg::ReqBridge>(0, kStep);
          if (!req) co_return req.error();
        }
        co_return co_await session->SendRaw(c.bytes);
      };
      auto err = Await(garbage());
      ASSERT_FALSE(err) << err.Text() << "\n" << program->Out();
    }
    ASSERT_TRUE(program->WaitFor("Waiting 5s before re-connecting to " + bridge.Address(), kProgramStep))
        << program->Out();
    // The next attempt reaches the server again.
    auto again = [&]() -> asio::awaitable<util::Error> {
      std::function<bool()> dialledAgain = [&] { return bridge.Accepted() >= 2; };
      auto waited = co_await testsupport::WaitFor(dialledAgain, kReconnect, "second connection");
      co_return waited.Error();
    };
    auto err = Await(again());
    EXPECT_FALSE(err) << err.Text() << "\n" << program->Out();
    EXPECT_FALSE(program->Exit().has_value());
    EXPECT_EQ(program->Err(), "");
  }
}

}  // namespace
}  // namespace bridge::e2e
