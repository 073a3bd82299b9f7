/*
 * Runs the client against a fake API and compares both sides: the record the caller gets and the
 * request the fake API recorded. A test prepares tokens or a fault on the fake API, drives a
 * client coroutine to its end with run, and then looks at the recorded requests. The fixture is
 * built anew for each test, so the record of requests starts empty. Two tests go further: one
 * calls http::Send directly to see how a broken body is reported, and one lets a child process die
 * of it.
 */
#include "tamsorin/tamsorin.hpp"

#include "support/fake_api.hpp"
#include "support/loopback.hpp"
#include "tamsorin/http.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>

namespace bridge::tamsorin {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::ApiFault;
using testsupport::ApiRoute;
using testsupport::FakeApi;

// Spells out the expected login body byte for byte, white space included. The texts must be passed
// in the form they have inside the JSON quotes, that is, already escaped.
std::string loginBody(std::string_view email, std::string_view password) {
  return "{\n      \"email\": \"" + std::string(email) + "\", \n      \"password\": \"" +
         std::string(password) + "\",\n\t\t\t\"extended\": false\n    }";
}

// Holds the event loop, the fake API and the client under test. Subclasses choose another
// certificate or account through the constructor, because the fake API takes both when it is
// built.
class RestApi : public ::testing::Test {
 protected:
  explicit RestApi(testsupport::ServerCert cert = testsupport::ServerCert::Good,
                   FakeApi::Account account = {})
      : api(io.get_executor(), cert, std::move(account)) {}

  // The fake API is served by the same loop that awaits the call: an answer arrives only if
  // the call leaves the loop free while it waits.
  template <class T>
  T run(asio::awaitable<T> call) {
    // A call that has not finished within 20 seconds fails the test and yields a default T, so the
    // checks after it still run. EXPECT is used because gtest's ASSERT macros work only in
    // functions returning void.
    auto got = testsupport::RunFor(io, std::move(call), 20s);
    EXPECT_TRUE(got.has_value());
    return got ? std::move(*got) : T{};
  }

  // Passes extended as false, which is the value loginBody expects in the body.
  AuthResponse login(std::string password) {
    return run(client.Login(api.BaseUrl(), api.GetAccount().Email, std::move(password), false));
  }

  // Must stay declared before api: members are built in this order, and api needs the loop's
  // executor. In reverse, the loop is destroyed after the fake API that uses it.
  asio::io_context io;
  FakeApi api;
  Client client;
};

// Checks the plain login from both sides, down to the headers that must be absent.
TEST_F(RestApi, LoginPostsTheTemplateWithoutCredentials) {
  const AuthResponse r = login("s3cret");
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.Item.Token, "api-token-1");
  EXPECT_EQ(r.Item.Expires, api.GetAccount().Expires);
  EXPECT_EQ(r.Error.Code, "");
  EXPECT_EQ(r.Error.Message, "");

  const auto requests = api.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_EQ(req.Method, "POST");
  EXPECT_EQ(req.Target, "/api/v1/auth/login");
  EXPECT_EQ(req.Body, loginBody("user@example.com", "s3cret"));
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.Header("Content-Length"), std::to_string(req.Body.size()));
  EXPECT_FALSE(req.HasHeader("Authorization"));
  // "Expect: 100-continue" would let the sender hold back the body until an interim answer
  // arrives, so its absence is part of the request's fixed form.
  EXPECT_FALSE(req.HasHeader("Expect"));
  EXPECT_NE(req.Header("User-Agent"), "");
}

TEST_F(RestApi, RefusedLoginCarriesTheApiError) {
  // The refusal comes from the fake API's own password check; the answers after it are set as
  // faults, so there the right password is used.
  const AuthResponse r = login("wrong");
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Error.Code, "401");
  EXPECT_EQ(r.Error.Message, "Invalid email or password");
  EXPECT_EQ(r.Item.Token, "");

  // The status plays no part: the members decide, in any letter case.
  api.SetFault(
      ApiRoute::Login,
      ApiFault::WithStatus(401, R"({"Success": false, "Error": {"Code": "E1", "Message": "Locked"}})"));
  const AuthResponse locked = login("s3cret");
  EXPECT_FALSE(locked.Success);
  EXPECT_EQ(locked.Error.Code, "E1");
  EXPECT_EQ(locked.Error.Message, "Locked");
  api.SetFault(ApiRoute::Login,
               ApiFault::WithStatus(500, R"({"SUCCESS":true,"Item":{"TOKEN":"t9","EXPIRES":"x"}})"));
  // Status 500 with a true success member is still a success, just as the 401 above failed because
  // of its body and not its status.
  const AuthResponse odd = login("s3cret");
  EXPECT_TRUE(odd.Success);
  EXPECT_EQ(odd.Item.Token, "t9");
  EXPECT_EQ(odd.Item.Expires, "x");
}

// The fake API parses the body and compares the password exactly, so a login that succeeds
// proves the body was valid JSON carrying the password's characters.
class LoginEscaping : public RestApi,
                      public ::testing::WithParamInterface<std::pair<std::string, std::string>> {
 protected:
  // The address contains a quote, so each password case also tests the escaping of the e-mail
  // text. The function is static because it runs before the base class has been built.
  static FakeApi::Account accountWith(std::string password) {
    FakeApi::Account a;
    a.Email = "o\"brien+qa@example.com";
    a.Password = std::move(password);
    return a;
  }
  LoginEscaping() : RestApi(testsupport::ServerCert::Good, accountWith(GetParam().first)) {}
};

TEST_P(LoginEscaping, TemplateValuesAreJsonTexts) {
  const auto& [password, wantInBody] = GetParam();
  const AuthResponse r = login(password);
  EXPECT_TRUE(r.Success) << r.Error.Message;
  const auto requests = api.RequestsTo(ApiRoute::Login);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Body, loginBody("o\\\"brien+qa@example.com", wantInBody));
}

INSTANTIATE_TEST_SUITE_P(
    Passwords, LoginEscaping,
    ::testing::Values(std::pair<std::string, std::string>{R"(pa"ss)", R"(pa\"ss)"},
                      std::pair<std::string, std::string>{R"(back\slash\)", R"(back\\slash\\)"},
                      std::pair<std::string, std::string>{"<a>&b", "<a>&b"},
                      std::pair<std::string, std::string>{"tab\tline\n", R"(tab\tline\n)"},
                      std::pair<std::string, std::string>{"\x01z", R"(\u0001z)"},
                      std::pair<std::string, std::string>{"p\xc3\xa4ss %s %d", "p\xc3\xa4ss %s %d"}));

TEST_F(RestApi, UserInfoWithTheBearerToken) {
  // The token is registered directly, so the test needs no login and the request list holds just
  // the call under test.
  api.AcceptToken("tok-1");
  const UserInfoResponse r = run(client.GetUserInfo(api.BaseUrl(), "tok-1"));
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.Item.Id, 42);
  EXPECT_EQ(r.Item.OrganizationId, 7);
  EXPECT_EQ(r.Item.Name, "Test User");
  EXPECT_TRUE(r.Item.Notification);
  // IsMemberOfOrganization looks at the member list and not at OrganizationId, so this also shows
  // that the list was read from the answer.
  EXPECT_TRUE(r.Item.IsMemberOfOrganization(7));

  const auto requests = api.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Method, "GET");
  EXPECT_EQ(requests[0].Target, "/api/v1/user");
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].Body, "");

  // "other" was never accepted. The API's own error must come through unchanged, without one of
  // the client's texts.
  const UserInfoResponse refused = run(client.GetUserInfo(api.BaseUrl(), "other"));
  EXPECT_FALSE(refused.Success);
  EXPECT_EQ(refused.Error.Code, "401");
  EXPECT_EQ(refused.Error.Message, "Unauthorized");
}

// Pins the plain joining of base URL and path: a trailing slash is neither removed nor merged, and
// the doubled one reaches the server.
TEST_F(RestApi, BaseUrlIsJoinedAsGiven) {
  api.AcceptToken("tok-1");
  const UserInfoResponse r = run(client.GetUserInfo(api.BaseUrl() + "/", "tok-1"));
  const auto requests = api.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Target, "//api/v1/user");
  EXPECT_FALSE(r.Success);  // the platform knows no such path
  EXPECT_EQ(r.Error.Code, "404");
}

TEST_F(RestApi, LogoutSendsTheBearerTokenAndAlwaysSucceeds) {
  // This login makes the fake API issue api-token-1, the token the logout then gives up.
  ASSERT_TRUE(login("s3cret").Success);
  const Outcome out = run(client.Logout(api.BaseUrl(), "api-token-1"));
  EXPECT_TRUE(out.Success);
  const auto logouts = api.RequestsTo(ApiRoute::Logout);
  ASSERT_EQ(logouts.size(), 1u);
  EXPECT_EQ(logouts[0].Method, "POST");
  EXPECT_EQ(logouts[0].Header("Authorization"), "Bearer api-token-1");
  EXPECT_EQ(logouts[0].Header("Content-Type"), "application/json");
  // An empty POST still has to announce its length; the header must be there with 0, not be left
  // out.
  EXPECT_EQ(logouts[0].Header("Content-Length"), "0");
  EXPECT_EQ(logouts[0].Body, "");
  // The platform dropped the token.
  EXPECT_EQ(run(client.GetUserInfo(api.BaseUrl(), "api-token-1")).Error.Code, "401");

  // Refused, garbled or unreachable: still a success.
  const Outcome refused = run(client.Logout(api.BaseUrl(), "api-token-1"));
  // The token is already gone, so this logout is refused, yet neither the refusal nor its message
  // reaches the caller.
  EXPECT_TRUE(refused.Success);
  EXPECT_EQ(refused.Error.Message, "");
  api.SetFault(ApiRoute::Logout, ApiFault::NotJson());
  EXPECT_TRUE(run(client.Logout(api.BaseUrl(), "api-token-1")).Success);
  api.SetFault(ApiRoute::Logout, ApiFault::ResetAtOnce());
  EXPECT_TRUE(run(client.Logout(api.BaseUrl(), "api-token-1")).Success);
}

// Follows one bridge through both calls; the fake API records them in order, so requests[0] is the
// registration and requests[1] the deregistration.
TEST_F(RestApi, RegisterAndDeregisterABridge) {
  api.AcceptToken("tok-1");
  BridgeClient b;
  b.Uuid = "u-1";
  b.OrganizationId = 7;
  // The quotes have to survive the round trip: escaped in the body that is sent, plain again in
  // the record that comes back.
  b.BridgeName = "lab \"east\"";
  b.Private = true;
  b.Port = 99;  // not sent
  const ClientRegistrationResponse reg = run(client.RegisterBridgeClient(api.BaseUrl(), "tok-1", b));
  EXPECT_TRUE(reg.Success) << reg.Error.Message;
  EXPECT_EQ(reg.Item.Uuid, "u-1");
  EXPECT_EQ(reg.Item.BridgeName, "lab \"east\"");
  EXPECT_TRUE(reg.Item.Private);
  EXPECT_EQ(reg.Item.UserId, 42);
  EXPECT_EQ(reg.Item.BridgeServerHttpPort, 443);

  const Outcome dereg = run(client.DeregisterBridgeClient(api.BaseUrl(), "tok-1", "u-1"));
  EXPECT_TRUE(dereg.Success) << dereg.Error.Message;

  const auto requests = api.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Method, "POST");
  EXPECT_EQ(requests[0].Target, "/api/v1/bridges");
  // The whole body is compared, which also proves that no further field of the record, such as
  // Port, is sent.
  EXPECT_EQ(
      requests[0].Body,
      "{\n      \"uuid\": \"u-1\",\n      \"organizationId\": 7,\n      \"name\": \"lab \\\"east\\\"\",\n"
      "      \"personal\": true\n    }");
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(requests[1].Method, "PUT");
  EXPECT_EQ(requests[1].Target, "/api/v1/bridges/u-1/deregister");
  EXPECT_EQ(requests[1].Body, "{}");
  EXPECT_EQ(requests[1].Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(requests[1].Header("Content-Type"), "application/json");
}

// Every answering operation, against every kind of bad answer.
TEST_F(RestApi, BadAnswersGiveTheOperationsTexts) {
  // Accepted once for all operations, so that a failure in the loop below comes from the fault and
  // not from a refused token.
  api.AcceptToken("tok-1");
  // An operation with the route its fault is set on and the two texts it puts before the base URL.
  struct Op {
    std::string_view name;
    ApiRoute route;
    std::string_view noAnswer, unreadable;
    std::function<asio::awaitable<Outcome>()> call;
  };
  // The lambdas below capture this by reference, so it has to live until the last of their calls
  // has finished.
  const std::string base = api.BaseUrl();
  // Awaits an operation and keeps just the Outcome part of its record, so operations with
  // different answer types fit one function type. The lambda captures nothing, and the awaitable
  // is moved into the coroutine's own frame, so nothing can dangle while it waits.
  auto head = [](auto answer) -> asio::awaitable<Outcome> {
    co_return static_cast<Outcome>(co_await std::move(answer));
  };
  const Op ops[] = {
      {"login", ApiRoute::Login, "Unable to login to Tamsorin @ ", "Invalid login response from Tamsorin @ ",
       [&] { return head(client.Login(base, "user@example.com", "s3cret", false)); }},
      {"user info", ApiRoute::User, "Unable to get user info from Tamsorin @ ",
       "Invalid get user info response from Tamsorin @ ",
       [&] { return head(client.GetUserInfo(base, "tok-1")); }},
      {"register", ApiRoute::Register, "Unable to register bridge client on Tamsorin @ ",
       "Invalid register bridge client response from Tamsorin @ ",
       [&] {
         return head(
             client.RegisterBridgeClient(base, "tok-1", BridgeClient{.Uuid = "u", .BridgeName = "n"}));
       }},
      {"deregister", ApiRoute::Deregister, "Unable to deregister bridge client on Tamsorin @ ",
       "Invalid deregister bridge client response from Tamsorin @ ",
       [&] { return client.DeregisterBridgeClient(base, "tok-1", "u"); }},
  };
  // NoAnswer and Unreadable stand for the two texts of the operation. NoSuccess is readable JSON
  // without a true success member: the result is a failure with an empty message, since the client
  // adds no text of its own.
  enum class Want { NoAnswer, Unreadable, NoSuccess };
  struct Case {
    std::string_view name;
    ApiFault fault;
    Want want;
  };
  // What decides is whether there is a body, not the status: 500 with plain text is unreadable,
  // 503 without a body is no answer. A redirect whose target cannot be reached counts as no answer
  // too.
  const Case cases[] = {
      {"server error, not json", ApiFault::WithStatus(500, "Internal Server Error"), Want::Unreadable},
      {"html page", ApiFault::NotJson(), Want::Unreadable},
      {"wrong member kinds", ApiFault::WrongTypes(), Want::Unreadable},
      {"json cut short", ApiFault::WithStatus(200, R"({"success":true,"item":{)"), Want::Unreadable},
      {"empty body", ApiFault::EmptyBody(), Want::NoAnswer},
      {"no content", ApiFault::WithStatus(204, ""), Want::NoAnswer},
      {"error status, no body", ApiFault::WithStatus(503, ""), Want::NoAnswer},
      {"reset before answering", ApiFault::ResetAtOnce(), Want::NoAnswer},
      {"redirect to nowhere", ApiFault::RedirectOnce(302, "https://127.0.0.1:1/x"), Want::NoAnswer},
      {"json without success", ApiFault::WithStatus(200, "{}"), Want::NoSuccess},
      {"json null", ApiFault::WithStatus(200, "null"), Want::NoSuccess},
  };
  for (const auto& op : ops) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(op.name) + ": " + std::string(c.name));
      // Set again for each pair of operation and case, on that operation's own route.
      api.SetFault(op.route, c.fault);
      const Outcome got = run(op.call());
      EXPECT_FALSE(got.Success);
      // The client's own texts go into Message alone, so the code stays empty in all three
      // outcomes.
      EXPECT_EQ(got.Error.Code, "");
      switch (c.want) {
        case Want::NoAnswer:
          EXPECT_EQ(got.Error.Message, std::string(op.noAnswer) + base);
          break;
        case Want::Unreadable:
          EXPECT_EQ(got.Error.Message, std::string(op.unreadable) + base);
          break;
        case Want::NoSuccess:
          EXPECT_EQ(got.Error.Message, "");
          break;
      }
    }
  }
}

// Covers a relative target with a POST and an absolute target with a GET. The added query tells
// the followed request from the first one.
TEST_F(RestApi, RedirectsAreFollowed) {
  api.SetFault(ApiRoute::Login, ApiFault::RedirectOnce(307, "/api/v1/auth/login?moved=1"));
  const AuthResponse r = login("s3cret");
  EXPECT_TRUE(r.Success);
  auto requests = api.Requests();
  // The redirected request and the one that follows it are both recorded, hence two.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].Target, "/api/v1/auth/login?moved=1");
  EXPECT_EQ(requests[1].Method, "POST");  // 307 keeps the method and the body
  EXPECT_EQ(requests[1].Body, requests[0].Body);

  api.AcceptToken("tok-1");
  api.SetFault(ApiRoute::User, ApiFault::RedirectOnce(302, api.BaseUrl() + "/api/v1/user?moved=2"));
  const UserInfoResponse u = run(client.GetUserInfo(api.BaseUrl(), "tok-1"));
  EXPECT_TRUE(u.Success) << u.Error.Message;
  requests = api.RequestsTo(ApiRoute::User);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].Target, "/api/v1/user?moved=2");
  EXPECT_EQ(requests[1].Header("Authorization"), "Bearer tok-1");  // same host: kept
}

// The same fixture with a certificate the client cannot verify.
class UntrustedApi : public RestApi {
 protected:
  UntrustedApi() : RestApi(testsupport::ServerCert::Untrusted) {}
};

TEST_F(UntrustedApi, UnverifiableServersAndUnreachableOnesGiveNoAnswer) {
  // A port nobody listens on: bound, then closed.
  std::uint16_t closedPort = 0;
  {
    // Port 0 lets the system pick a free port, which is then read back. The acceptor closes at the
    // end of the block, so later connections to that port are refused.
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closedPort = a.local_endpoint().port();
  }
  // Served by the same loop as api, so run can drive calls to either of them.
  FakeApi wrongHost(io.get_executor(), testsupport::ServerCert::WrongHost);
  // In order: an unverifiable certificate, one for another host, a closed port, a text that is no
  // URL, and an address with an unclosed bracket. The caller sees the same text for all of them,
  // followed by the URL as given.
  const std::string urls[] = {api.BaseUrl(), wrongHost.BaseUrl(),
                              "https://127.0.0.1:" + std::to_string(closedPort), "not a url", "http://[::1"};
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    const AuthResponse r = run(client.Login(url, "user@example.com", "s3cret", false));
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.Error.Message, "Unable to login to Tamsorin @ " + url);
  }
  // The handshake was refused before any request was sent.
  EXPECT_TRUE(api.Requests().empty());
  // The login body holds the password, so a server with the wrong name must not have received it.
  EXPECT_TRUE(wrongHost.Requests().empty());
}

// Calls http::Send itself, because the client would end the test process as soon as it saw a body
// error.
TEST_F(RestApi, ABodyCutShortIsABodyReadFailure) {
  struct Case {
    std::string_view name;
    ApiFault fault;
    std::string_view wantText;  // empty: any text
  };
  const Case cases[] = {
      {"orderly close mid-body", ApiFault::CloseMidBody(), "unexpected EOF"},
      {"reset mid-body", ApiFault::ResetMidBody(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api.SetFault(ApiRoute::Login, c.fault);
    http::Request req{"POST", api.BaseUrl() + "/api/v1/auth/login", {}, "{}"};
    const http::Response resp = run(http::Send(req));
    // The headers did arrive, so the exchange counts as answered with status 200, and the failure
    // shows in BodyError alone.
    EXPECT_TRUE(resp.Answered) << resp.ExchangeError.Text();
    EXPECT_EQ(resp.Status, 200);
    EXPECT_TRUE(resp.BodyError) << "body: " << resp.Body;
    if (!c.wantText.empty()) {
      EXPECT_EQ(resp.BodyError.Text(), c.wantText);
    }
  }
  // Failures before any answer are not body failures.
  api.SetFault(ApiRoute::Login, ApiFault::ResetAtOnce());
  const http::Response none =
      run(http::Send(http::Request{"POST", api.BaseUrl() + "/api/v1/auth/login", {}, "{}"}));
  // This difference decides what the client does: an exchange error becomes the "Unable ..." text,
  // a body error ends the program.
  EXPECT_FALSE(none.Answered);
  EXPECT_FALSE(none.BodyError);
  EXPECT_TRUE(none.ExchangeError);
}

// The whole path: the process ends with status 1 and the time-stamped error on standard error.
TEST(RestApiDeathTest, ABodyCutShortEndsTheProgram) {
  // In this style the child process runs the test program afresh instead of going on from a bare
  // fork, which would carry over only the forking thread; requests need their worker threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Builds its own loop, fake API and client, since it runs in the child process that is expected
  // to die.
  const auto cut = [](ApiFault fault, bool logout) {
    asio::io_context io;
    FakeApi api(io.get_executor());
    api.SetFault(logout ? ApiRoute::Logout : ApiRoute::Login, fault);
    Client client;
    if (logout) {
      (void)testsupport::RunFor(io, client.Logout(api.BaseUrl(), "api-token-1"), 20s);
    } else {
      (void)testsupport::RunFor(io, client.Login(api.BaseUrl(), "user@example.com", "s3cret", false), 20s);
    }
    // Status 0 differs from the expected 1, so a client that returns normally makes the test fail.
    std::exit(0);  // not reached when the program ends as it should
  };
#if GTEST_USES_SIMPLE_RE
  // gtest's own small regular expressions (Windows): no brackets or counts; '.' stops at a line feed.
  const std::string line = "^\\d\\d\\d\\d/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d .+\n$";
#else
  // Asks for a date, a time and a single non-empty line, without fixing the error's wording.
  const std::string line = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [^\n]+\n$";
#endif
  EXPECT_EXIT(cut(ApiFault::ResetMidBody(), false), ::testing::ExitedWithCode(1), line);
  // Logout ignores its answer otherwise, so this shows that a broken body still ends the program
  // there.
  EXPECT_EXIT(cut(ApiFault::CloseMidBody(), true), ::testing::ExitedWithCode(1), line);
}

}  // namespace
}  // namespace bridge::tamsorin

namespace bridge::tamsorin {
namespace {

// Proxy variables are honoured, but as a default HTTP client does, never for loopback hosts.
TEST_F(RestApi, LoopbackIsNeverProxied) {
  // The proxy will point at a port that refuses connections, so a login sent through it could not
  // succeed.
  std::uint16_t closedPort = 0;
  {
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closedPort = a.local_endpoint().port();
  }
  const std::string proxy = "http://127.0.0.1:" + std::to_string(closedPort);
  const char* names[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"};
  // The values are copied at once, because the pointer from getenv may become invalid when the
  // environment is changed below.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* n : names) {
    const char* v = std::getenv(n);
    saved.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
  }
  for (const char* n : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    testsupport::SetEnvironment(n, proxy);
  // Names an unrelated host, so a direct connection cannot be the result of an exception in this
  // list.
  testsupport::SetEnvironment("no_proxy", "example.invalid");
  testsupport::SetEnvironment("NO_PROXY", "");
  const AuthResponse r = login("s3cret");
  // Put back before the checks, so later tests in the same process do not run with the dead proxy.
  for (const auto& [n, v] : saved) testsupport::SetEnvironment(n, v.value_or(""));
  EXPECT_TRUE(r.Success) << r.Error.Message;
  // Exactly one request arrived, so the login went straight to the fake API.
  EXPECT_EQ(api.Requests().size(), 1u);
}

}  // namespace
}  // namespace bridge::tamsorin
