// The program as a supervisor meets it: it ends with status 3 once nothing is left for it to
// do, and BRIDGE_CLIENT_METRICS serves its health and metrics.

#include "program_fixture.hpp"
#include "support/http_get.hpp"

#include <boost/asio/ip/address.hpp>

#include <csignal>
#include <regex>

namespace bridge::e2e {
namespace {

using testsupport::ApiFault;
using testsupport::ApiRoute;

constexpr auto kStep = 20s;     // the program's set-up, log-in over TLS included
constexpr auto kRetries = 30s;  // a 5-second reconnect wait and the end that follows it
constexpr std::string_view kNothingLeft = "Nothing left to do, exiting with status 3: ";

class Unattended : public ProgramFixture {
 protected:
  // The port of the health listener, read from the program's start-up line.
  std::uint16_t healthPort(testsupport::ChildProcess& program) {
    const std::string line = "Serving health and metrics on http://127.0.0.1:";
    if (!program.WaitFor(line, kStep)) return 0;
    std::smatch m;
    const std::string out = program.Out();
    if (!std::regex_search(out, m, std::regex("http://127\\.0\\.0\\.1:([0-9]+)/"))) return 0;
    return static_cast<std::uint16_t>(std::stoi(m[1]));
  }
  testsupport::HttpAnswer get(std::uint16_t port, const std::string& target) {
    auto got = testsupport::HttpGet({asio::ip::make_address("127.0.0.1"), port}, target);
    EXPECT_TRUE(got) << target << ": " << got.error().Text();
    return got ? *got : testsupport::HttpAnswer{};
  }
};

// The retry budget spent: one error line saying so after the existing lines, the log-in given
// back, status 3.
TEST_F(Unattended, RetryBudgetSpentEndsTheProcessWithStatusThree) {
  RefusingAddress nowhere(io);
  const auto& account = api->GetAccount();
  auto program = Start(Args(nowhere.Address(), {"-e", account.Email, "-p", account.Password, "-n", "box",
                                                "--max-retry-time", "1s"}));
  const auto exit = program->WaitForExit(kStep + kRetries);
  ASSERT_TRUE(exit) << program->Out();
  EXPECT_EQ(exit->Status, 3) << program->Out();
  const std::string out = program->Out();
  const auto waiting = out.find("Waiting 5s before re-connecting to " + nowhere.Address());
  const auto nothingLeft = out.find(std::string(kNothingLeft) + "every bridge client has given up");
  ASSERT_NE(waiting, std::string::npos) << out;
  ASSERT_NE(nothingLeft, std::string::npos) << out;
  EXPECT_LT(waiting, nothingLeft);
  EXPECT_NE(out.rfind("| ERROR ", nothingLeft), std::string::npos) << "at error level";
  EXPECT_EQ(program->Count(std::string(kNothingLeft)), 1u);
  const auto logouts = api->RequestsTo(ApiRoute::Logout);
  ASSERT_EQ(logouts.size(), 1u);
  EXPECT_EQ(logouts[0].Header("Authorization"), "Bearer " + account.Token);
}

// A set-up that can never succeed ends the process too; a log-in already made is given back.
TEST_F(Unattended, SetUpThatCannotSucceedEndsTheProcessWithStatusThree) {
  struct Case {
    std::string_view name;
    bool apiReachable;
    std::string reason;
    std::size_t logouts;
  };
  const Case cases[] = {
      {"user information refused", true, "no bridge client could be set up: No such user", 1},
      {"the API unreachable", false, "no bridge client could be set up: ", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto logoutsBefore = api->RequestsTo(ApiRoute::Logout).size();
    api->SetFault(
        ApiRoute::User,
        ApiFault::WithStatus(500, R"({"Success":false,"Error":{"Code":"E9","Message":"No such user"}})"));
    RefusingAddress nowhere(io);
    const auto& account = api->GetAccount();
    std::vector<std::string> args = Args(nowhere.Address(), {"-e", account.Email, "-p", account.Password});
    if (!c.apiReachable) args.at(1) = "https://" + nowhere.Address();
    auto program = Start(args);
    const auto exit = program->WaitForExit(kStep + kRetries);
    ASSERT_TRUE(exit) << program->Out();
    EXPECT_EQ(exit->Status, 3) << program->Out();
    EXPECT_NE(program->Out().find(std::string(kNothingLeft) + c.reason), std::string::npos) << program->Out();
    EXPECT_EQ(api->RequestsTo(ApiRoute::Logout).size() - logoutsBefore, c.logouts);
  }
}

// /readyz turns 200 when the bridge is established and 503 when the platform goes away; the
// metrics page counts the bridge.
TEST_F(Unattended, ReadinessFollowsTheBridge) {
  auto& bridge = AddBridge();
  api->AcceptToken("t0k3n");
  auto program = Start(Args(bridge.Address(), {"--token", "t0k3n", "-n", "box"}),
                       {{"BRIDGE_CLIENT_METRICS", "127.0.0.1:0"}});
  const std::uint16_t port = healthPort(*program);
  ASSERT_NE(port, 0) << program->Out();
  EXPECT_EQ(get(port, "/healthz").Status, 200);

  ASSERT_TRUE(program->WaitFor("Bridge established at port", kStep)) << program->Out();
  auto ready = get(port, "/readyz");
  EXPECT_EQ(ready.Status, 200);
  EXPECT_EQ(ready.Body, "established\n");
  const auto metrics = get(port, "/metrics");
  EXPECT_NE(metrics.Body.find("bridge_client_bridges_established_total 1\n"), std::string::npos)
      << metrics.Body;
  EXPECT_NE(metrics.Body.find("bridge_client_bridge_up{endpoint=\"0\"} 1\n"), std::string::npos)
      << metrics.Body;

  const std::string address = bridge.Address();  // the listener forgets its port once stopped
  Call([&] { bridge.Stop(); });
  ASSERT_TRUE(program->WaitFor("Waiting 5s before re-connecting to " + address, kStep)) << program->Out();
  ready = get(port, "/readyz");
  EXPECT_EQ(ready.Status, 503);
  EXPECT_TRUE(ready.Body.starts_with("waiting ") || ready.Body == "connecting\n") << ready.Body;
  EXPECT_NE(get(port, "/metrics").Body.find("bridge_client_reconnects_total{cause=\"connection_lost\"} 1\n"),
            std::string::npos);

  program->Signal(SIGINT);
  const auto exit = program->WaitForExit(kStep);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->Status, 1);
}

TEST_F(Unattended, AnAddressTheListenerCannotUseEndsTheStart) {
  auto& busy = AddBridge();  // listening, so its port is in use
  api->AcceptToken("t0k3n");
  for (const std::string& value :
       std::vector<std::string>{"not-an-address:9464", "127.0.0.1:70000", busy.Address()}) {
    SCOPED_TRACE(value);
    auto program = Start(Args(busy.Address(), {"--token", "t0k3n"}), {{"BRIDGE_CLIENT_METRICS", value}});
    const auto exit = program->WaitForExit(kStep);
    ASSERT_TRUE(exit) << program->Out();
    EXPECT_EQ(exit->Status, 1);
    EXPECT_TRUE(program->Err().starts_with("BRIDGE_CLIENT_METRICS: ")) << program->Err();
  }
}

}  // namespace
}  // namespace bridge::e2e
