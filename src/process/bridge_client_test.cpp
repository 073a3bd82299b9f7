/*
 * Runs real client set-ups against a fake API in the same process and checks what they leave
 * behind: configuration, model, printed text and the requests the API received. The fixture owns
 * one io_context on which the fake API, the events queue and the client under test all work, so
 * setUp and shutdown drive both ends of a connection at once. setUp turns the coroutine's result
 * into a plain outcome for the tests to compare. The death test at the end builds the same parts
 * by hand, because an interrupt ends the process they live in.
 */
#include "process/bridge_client.hpp"

#include "support/client_fixture.hpp"
#include "support/fake_api.hpp"
#include "support/log_capture.hpp"
#include "support/loopback.hpp"
#include "util/id.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <optional>

namespace bridge::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::ApiFault;
using testsupport::ApiRoute;
using testsupport::CapturedLog;
using testsupport::FakeApi;

// Holds a full set of options with the token left empty, so a set-up logs in with e-mail and
// password unless a test changes that. The two endpoints differ, which lets a test tell index 0
// from index 1 by the resulting server address.
Options baseOptions(const std::string& apiUrl) {
  Options o;
  o.UserEmail = "user@example.com";
  o.Password = "s3cret";
  o.BridgeName = "office";
  o.TamsorinAPIEndpoint = apiUrl;
  o.TamsorinBridgeEndpoints = {"first.example:443", "second.example:443"};
  o.ProxyType = "HTTP";
  o.outboundSocksProxy = "socks.corp:1080";
  o.applicationHttpProxy = "proxy.corp:3128";
  o.maxConnectionRetryTime = 10s;
  o.maxBridgeConnections = 3;
  o.maximumFailedPongCount = 4;
  o.maximumNumberOfConcurrentEventsPerKey = 2;
  o.maximumNumberOfHTTP2ParallelStreams = 250;
  return o;
}

// A refused set-up fills error and leaves client null. If the run gives no result at all, both
// stay empty and only out says how far it got.
struct SetUpOutcome {
  std::shared_ptr<BridgeClient> client;  // null on failure
  std::string error;
  std::string out;  // standard output during the set-up
};

// Member order matters here: io stands before api and queue because both take its executor, and is
// destroyed after them.
class BridgeClientSetUp : public ::testing::Test {
 protected:
  // The account has a default because TEST_F builds the fixture without arguments; a derived
  // fixture passes its own account instead.
  explicit BridgeClientSetUp(FakeApi::Account account = {})
      : api(io.get_executor(), testsupport::ServerCert::Good, std::move(account)) {}

  SetUpOutcome setUp(const Options& o, std::int64_t index = 0, std::string newInstanceUrl = "") {
    SetUpOutcome outcome;
    // Descriptor 1 is standard output. The capture begins before the coroutine is run, so the text
    // printed during the set-up lands in it and not in the test's own output.
    log::testing::CapturedFd out(1);
    auto got = testsupport::RunFor(io,
                                   NewBridgeClient(rest, std::make_shared<const Options>(o), index, queue,
                                                   registry, std::move(newInstanceUrl)),
                                   20s);
    // Taken before the early return below, so the printed text is kept even when the run gave no
    // result.
    outcome.out = out.Take();
    if (!got) return outcome;
    // There are two layers to unwrap: got says whether the run produced anything, and *got is the
    // Result holding either the client or the error.
    if (*got) {
      outcome.client = **got;
    } else {
      outcome.error = got->error().Text();
    }
    return outcome;
  }

  // Runs the logout on the io_context that also serves the fake API, so the request list can be
  // read as soon as this returns.
  void shutdown(BridgeClient& c) { EXPECT_TRUE(testsupport::RunFor(io, c.Shutdown(), 20s)); }

  CapturedLog logs;
  asio::io_context io;
  FakeApi api;
  std::shared_ptr<tamsorin::ClientInterface> rest = std::make_shared<tamsorin::Client>();
  std::shared_ptr<EventsQueue> queue = std::make_shared<EventsQueue>(io.get_executor());
  std::shared_ptr<EventsRegistry> registry = std::make_shared<EventsRegistry>(2, log::BridgeLogger());
};

TEST_F(BridgeClientSetUp, PasswordLoginFillsTheConfigurationAndLogsOutOnShutdown) {
  // Index 1 selects the second endpoint; a set-up that always took the first would fail the
  // address checks below.
  const SetUpOutcome s = setUp(baseOptions(api.BaseUrl()), 1);
  ASSERT_TRUE(s.client) << s.error;
  EXPECT_EQ(s.out, "Bridge \"office\" ready to connect!\n");

  // The fake API accepts only the account's e-mail and password in a JSON body.
  const auto logins = api.RequestsTo(ApiRoute::Login);
  ASSERT_EQ(logins.size(), 1u);
  // The body is compared as text, so the blank after the colon counts: the same JSON written
  // without it would fail here.
  EXPECT_NE(logins[0].Body.find("\"extended\": false"), std::string::npos) << logins[0].Body;
  const auto users = api.RequestsTo(ApiRoute::User);
  ASSERT_EQ(users.size(), 1u);
  // The token comes out of the login reply, which shows that the user request is sent after the
  // login and with its result.
  EXPECT_EQ(users[0].Header("Authorization"), "Bearer api-token-1");

  const Configuration& c = *s.client->ClientConfiguration();
  EXPECT_EQ(c.ServerAddress, "second.example:443");
  EXPECT_EQ(c.ServerEndpointIndex, 1);
  EXPECT_EQ(c.TamsorinAccessInfo.AuthToken, "api-token-1");
  EXPECT_EQ(c.TamsorinAccessInfo.ApiEndpoint, api.BaseUrl());
  EXPECT_FALSE(c.TamsorinAccessInfo.IsTokenAuthentication());
  EXPECT_TRUE(c.TamsorinAccessInfo.IsTokenValid());  // the account's expiry is a day ahead
  EXPECT_EQ(c.OrganizationId, 7);
  EXPECT_EQ(c.UserId, 42);
  EXPECT_EQ(c.ProxyType, "HTTP");
  EXPECT_EQ(c.OutboundSocksProxy, "socks.corp:1080");
  EXPECT_EQ(c.ApplicationHttpProxy, "proxy.corp:3128");
  EXPECT_EQ(c.MaxConnectionRetryTime, 10s);
  EXPECT_EQ(c.MaxBridgeConnections, 3);
  EXPECT_EQ(c.MaximumFailedPongCount, 4);
  EXPECT_EQ(c.MaximumNumberOfHTTP2ParallelStreams, 250);

  // The model shares this configuration and starts with the initial back-off.
  const auto& model = s.client->GetModel();
  ASSERT_TRUE(model);
  // Comparing shared pointers compares addresses, so an equal copy of the configuration would not
  // pass.
  EXPECT_EQ(model->Config(), s.client->ClientConfiguration());
  EXPECT_EQ(model->ServerAddr(), "second.example:443");
  EXPECT_EQ(model->GetEventsQueue(), queue);
  EXPECT_EQ(model->Registry(), registry);
  EXPECT_EQ(s.client->CurrentConnectionWaitInterval(), 5s);
  EXPECT_EQ(s.client->CurrentConnectionTotalRetryTime(), 0s);
  EXPECT_EQ(s.client->MaxConnectionRetryTime(), 10s);
  // One step of the back-off: the total grows by the wait just over, 0 s + 5 s = 5 s, and the next
  // wait rises from 5 s to 10 s.
  s.client->IncreaseConnectionWait();
  EXPECT_EQ(s.client->CurrentConnectionWaitInterval(), 10s);
  EXPECT_EQ(s.client->CurrentConnectionTotalRetryTime(), 5s);

  shutdown(*s.client);
  const auto logouts = api.RequestsTo(ApiRoute::Logout);
  ASSERT_EQ(logouts.size(), 1u);
  EXPECT_EQ(logouts[0].Header("Authorization"), "Bearer api-token-1");
  EXPECT_EQ(logs.Messages(log::Level::Debug, ""), std::vector<std::string>{"Shutting down"});
}

TEST_F(BridgeClientSetUp, AGivenTokenIsUsedWithoutLoginAndNeverLoggedOut) {
  api.AcceptToken("given-token");
  Options o = baseOptions(api.BaseUrl());
  o.Token = "given-token";  // wins over the e-mail and password also given
  const SetUpOutcome s = setUp(o);
  ASSERT_TRUE(s.client) << s.error;
  EXPECT_TRUE(api.RequestsTo(ApiRoute::Login).empty());
  const auto users = api.RequestsTo(ApiRoute::User);
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].Header("Authorization"), "Bearer given-token");

  const tamsorin::AccessInfo& access = s.client->ClientConfiguration()->TamsorinAccessInfo;
  EXPECT_EQ(access.AuthToken, "given-token");
  // This mark in the expiry field tells a token client from one that logged in, so it decides
  // whether Shutdown sends a logout.
  EXPECT_EQ(access.AuthTokenValidDate, tamsorin::TokenAuthenticationMark());

  shutdown(*s.client);
  EXPECT_TRUE(api.RequestsTo(ApiRoute::Logout).empty());
  // Proves that Shutdown ran, since a call that did nothing would leave the logout list just as
  // empty.
  EXPECT_TRUE(logs.Contains("Shutting down"));
}

// An expiry text that does not fit leaves the zero time: not the token mark, so the client
// still counts as logged in by password and is logged out.
class BridgeClientOddExpiry : public BridgeClientSetUp {
 protected:
  // Static because its result goes to the base constructor, before any member of this object
  // exists.
  static FakeApi::Account account() {
    FakeApi::Account a;
    a.Expires = "2031-06-01 18:30:00";  // no milliseconds
    return a;
  }
  BridgeClientOddExpiry() : BridgeClientSetUp(account()) {}
};

TEST_F(BridgeClientOddExpiry, StillLogsOut) {
  const SetUpOutcome s = setUp(baseOptions(api.BaseUrl()));
  ASSERT_TRUE(s.client) << s.error;
  // The login is accepted in spite of the odd date, and the field stays at the zero time instead
  // of failing the set-up.
  EXPECT_TRUE(s.client->ClientConfiguration()->TamsorinAccessInfo.AuthTokenValidDate.IsZero());
  shutdown(*s.client);
  EXPECT_EQ(api.RequestsTo(ApiRoute::Logout).size(), 1u);
}

TEST_F(BridgeClientSetUp, RefusalsPrintTheApiErrorWithoutALineFeed) {
  struct Case {
    std::string name;
    std::string password;
    std::optional<ApiFault> userFault;
    std::string wantOut, wantError;
    std::size_t wantUserRequests;
  };
  // The second row answers with status 500 but carries the code E9 in its body, and E9 is what
  // gets printed. The returned error holds the message alone, without the code or the "Unable to"
  // text.
  const Case cases[] = {
      {"login refused", "wrong", std::nullopt, "Unable to login : (401) Invalid email or password",
       "Invalid email or password", 0},
      {"user info refused", "s3cret",
       ApiFault::WithStatus(500, R"({"Success":false,"Error":{"Code":"E9","Message":"No such user"}})"),
       "Unable to get user info : (E9) No such user", "No such user", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fault set by one row would otherwise stay in force for the next, since the rows share one
    // fake API.
    api.ClearFaults();
    if (c.userFault) api.SetFault(ApiRoute::User, *c.userFault);
    // The request list also outlives a row, so each row counts its own share: no user request
    // after a refused login, one more when the user request itself fails.
    const std::size_t usersBefore = api.RequestsTo(ApiRoute::User).size();
    Options o = baseOptions(api.BaseUrl());
    o.Password = c.password;
    const SetUpOutcome s = setUp(o);
    EXPECT_EQ(api.RequestsTo(ApiRoute::User).size() - usersBefore, c.wantUserRequests);
    EXPECT_FALSE(s.client);
    EXPECT_EQ(s.error, c.wantError);
    // Comparing the whole text also proves that no line feed and no "ready to connect" line
    // follows the refusal.
    EXPECT_EQ(s.out, c.wantOut);
  }
}

TEST_F(BridgeClientSetUp, NameAndServerAddress) {
  // Taken once for all rows, so the test relies on the automatic name being the same at each call
  // in one process.
  const std::string automatic = util::AutoBridgeName();
  struct Case {
    std::string name;
    std::string bridgeName;
    bool override;
    std::int64_t index;
    std::string newInstanceUrl;
    std::string wantName, wantAddress;
  };
  // The new instance's address is used only when the override is on and an address was given;
  // otherwise the endpoint at the index is dialled. Blanks matter only for deciding whether a name
  // is blank: "  my bridge " is kept whole, while " \t " is replaced.
  const Case cases[] = {
      {"blank name gets the automatic one", " \t ", false, 0, "", automatic, "first.example:443"},
      {"empty name gets the automatic one", "", false, 0, "", automatic, "first.example:443"},
      {"surrounding blanks are kept", "  my bridge ", false, 0, "", "  my bridge ", "first.example:443"},
      {"move without the override dials the endpoint", "office", false, 1, "new.example:443", "office",
       "second.example:443"},
      {"move with the override dials the new instance", "office", true, 1, "new.example:443", "office",
       "new.example:443"},
      {"override without a new instance", "office", true, 1, "", "office", "second.example:443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = baseOptions(api.BaseUrl());
    o.BridgeName = c.bridgeName;
    o.enableShutdownNewHostnameOverride = c.override;
    const SetUpOutcome s = setUp(o, c.index, c.newInstanceUrl);
    ASSERT_TRUE(s.client) << s.error;
    const Configuration& config = *s.client->ClientConfiguration();
    EXPECT_EQ(config.BridgeName, c.wantName);
    EXPECT_EQ(config.ServerAddress, c.wantAddress);
    // The index is recorded as given even when the address came from elsewhere: the row that dials
    // new.example:443 still keeps index 1.
    EXPECT_EQ(config.ServerEndpointIndex, c.index);
    EXPECT_EQ(s.out, "Bridge \"" + c.wantName + "\" ready to connect!\n");
  }
}

// The interrupt handler installed by a set-up logs out and ends the process with status 1.
TEST(BridgeClientInterruptDeathTest, InterruptEndsTheProcessWithStatusOne) {
#if defined(_WIN32)
  GTEST_SKIP() << "raise() makes no console event on Windows; the whole-program tests interrupt the "
                  "Windows program with Ctrl-C under wine";
#endif
  // This style starts the test program afresh for the child instead of going on from a plain fork,
  // which is unreliable once other threads are running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in the child process. The signal is raised after the set-up because that
  // installs the handler, and io must run again for the interrupt task to act on it. Statuses 3
  // and 4 set a failed set-up and an unanswered interrupt apart from the expected 1.
  EXPECT_EXIT(
      {
        CapturedLog quiet;
        asio::io_context io;
        FakeApi api(io.get_executor());
        Options o = baseOptions(api.BaseUrl());
        auto queue = std::make_shared<EventsQueue>(io.get_executor());
        auto registry = std::make_shared<EventsRegistry>(2, log::BridgeLogger());
        auto made =
            testsupport::RunFor(io,
                                NewBridgeClient(std::make_shared<tamsorin::Client>(),
                                                std::make_shared<const Options>(o), 0, queue, registry, ""),
                                20s);
        if (!made || !*made) std::_Exit(3);
        std::raise(SIGINT);
        io.run_for(20s);
        std::_Exit(4);  // the interrupt did not end the process
      },
      ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace bridge::client
