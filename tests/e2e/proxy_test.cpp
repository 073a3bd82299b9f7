// The whole program behind a company's HTTP proxy: HTTPS_PROXY names it, and the log-in, the
// control connection and the proxy connections all go through it to a platform whose name
// only the proxy resolves, from log-in to a page fetched through a tunnel.

#include "e2e/program_fixture.hpp"
#include "support/http_proxies.hpp"
#include "support/run_program.hpp"
#include "support/web_server.hpp"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <string>

namespace bridge::e2e {
namespace {

using testsupport::ApiRoute;
using testsupport::ProxyDaemon;

constexpr auto kStep = 10s;
constexpr auto kProgramStep = 30s;  // log-in and set-up, each through the proxy's handshake

class ProgramBehindProxy : public ProgramFixture {
 protected:
  // The platform's addresses by the name only the proxies resolve.
  std::string ApiUrl() const {
    return "https://" + std::string(testsupport::ProxiedHost) + ":" + std::to_string(api->Port());
  }
  static std::string Endpoint(const testsupport::LoopbackBridgeServer& bridge) {
    return std::string(testsupport::ProxiedHost) + ":" + std::to_string(bridge.Port());
  }
  std::vector<std::string> Args(const std::string& endpoint, std::vector<std::string> extra) const {
    std::vector<std::string> args{"--api", ApiUrl(), "--bridge", endpoint};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
};

// Each proxy carries a whole run at debug level: the password log-in, the bridge's control
// connection, a proxy connection with a page fetched through its tunnel, and the log-out
// after the interrupt. The fixture then finds no password of the proxy in any output.
TEST_F(ProgramBehindProxy, FromLogInToAPageThroughEachProxy) {
  struct Case {
    std::string_view name;
    ProxyDaemon::Kind kind;
  };
  const Case cases[] = {
      {"tinyproxy, Basic", ProxyDaemon::Kind::Tinyproxy},
      {"squid, Basic", ProxyDaemon::Kind::SquidBasic},
      {"squid, NTLM", ProxyDaemon::Kind::SquidNtlm},
  };
  const std::string page = "<html><body>reached through the company proxy</body></html>";
  auto& web = Make<testsupport::WebServer>(io.get_executor(), page);
  const std::uint16_t webPort = web.Port();
  const auto& account = api->GetAccount();
  std::size_t runs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // wine's NTLM needs Samba's ntlm_auth, which the tests do not install.
    if (WindowsProgram() && c.kind == ProxyDaemon::Kind::SquidNtlm) continue;
    if (ProxyDaemon::Program(c.kind).empty())
      GTEST_SKIP() << "squid and tinyproxy: scripts/setup.sh installs them";
    ProxyDaemon proxy(c.kind);
    ASSERT_TRUE(proxy.Ready()) << proxy.Log();
    auto& bridge = AddBridge();
    auto program = Start(
        Args(Endpoint(bridge), {"-e", account.Email, "-p", account.Password, "-n", "box", "-l", "DEBUG"}),
        {{"HTTPS_PROXY", proxy.Url(testsupport::ProxyUser, testsupport::ProxyPassword)}});
    auto seen = Await(BridgeRequested(bridge, 0, kProgramStep), 60s);
    ASSERT_TRUE(seen) << seen.error().Text() << "\n" << program->Out() << "\n" << proxy.Log();
    auto reply = Await(FetchPage(bridge, 0, 0, webPort, page, kProgramStep), 60s);
    ASSERT_TRUE(reply) << reply.error().Text() << "\n" << program->Out();
    EXPECT_TRUE(reply->page.starts_with("HTTP/1.1 200")) << reply->page;
    EXPECT_NE(reply->page.find(page), std::string::npos) << reply->page;

    program->Signal(SIGINT);
    const auto exit = program->WaitForExit(kProgramStep);
    ASSERT_TRUE(exit.has_value()) << program->Out();
    EXPECT_EQ(exit->Status, 1);
    ++runs;
    EXPECT_EQ(api->RequestsTo(ApiRoute::Login).size(), runs);
    EXPECT_EQ(api->RequestsTo(ApiRoute::Logout).size(), runs);
  }
  EXPECT_EQ(web.RequestHeads().size(), runs);
}

// Credentials the proxy refuses: one line for each attempt saying so (and never the password),
// each followed by the usual wait before the next attempt.
TEST_F(ProgramBehindProxy, RefusedCredentialsAreAFailedAttempt) {
  if (ProxyDaemon::Program(ProxyDaemon::Kind::SquidBasic).empty())
    GTEST_SKIP() << "squid: scripts/setup.sh installs it";
  ProxyDaemon proxy(ProxyDaemon::Kind::SquidBasic);
  ASSERT_TRUE(proxy.Ready()) << proxy.Log();
  auto& bridge = AddBridge();
  api->AcceptToken("t0k3n");
  // The log-in goes direct (the API's loopback address); only the bridge is behind the proxy.
  auto program =
      Start(ProgramFixture::Args(Endpoint(bridge), {"--token", "t0k3n", "-n", "box", "-l", "DEBUG"}),
            {{"https_proxy", proxy.Url(testsupport::ProxyUser, "Wr0ng-pr0xy-pa55")}});
  const std::string refused = "Unable to connect to server " + Endpoint(bridge) +
                              " : proxy 127.0.0.1:" + std::to_string(proxy.Port()) +
                              " refused the credentials given for CONNECT " + Endpoint(bridge) +
                              " (407; it offers Basic)";
  ASSERT_TRUE(program->WaitFor("Waiting 5s before re-connecting to " + Endpoint(bridge), kProgramStep))
      << program->Out();
  EXPECT_EQ(program->Count(refused), 1u) << program->Out();
  EXPECT_EQ(Call([&] { return bridge.Controls().size(); }), 0u);
}

// Windows, no variable set: the user's static proxy (written to wine's registry as the
// Internet Options write it) carries the log-in and the bridge as the variable would.
TEST_F(ProgramBehindProxy, FollowsTheWindowsSystemSetting) {
  if (!WindowsProgram()) GTEST_SKIP() << "the system's proxy settings are read by the Windows program";
  if (ProxyDaemon::Program(ProxyDaemon::Kind::SquidOpen).empty())
    GTEST_SKIP() << "squid: scripts/setup.sh installs it";
  ProxyDaemon proxy(ProxyDaemon::Kind::SquidOpen);
  ASSERT_TRUE(proxy.Ready()) << proxy.Log();

  // The header (version, counter, "use a proxy" and "direct"), the proxy, an empty bypass list
  // and no configuration script, each a little-endian length and its bytes.
  const std::string server = "127.0.0.1:" + std::to_string(proxy.Port());
  std::string hex;
  auto put32 = [&](std::size_t v) {
    for (int i = 0; i < 4; ++i) hex += fmt::format("{:02x}", (v >> (8 * i)) & 0xff);
  };
  put32(0x46);
  put32(0);
  put32(3);
  put32(server.size());
  for (unsigned char ch : server) hex += fmt::format("{:02x}", ch);
  put32(0);
  put32(0);
  hex += std::string(64, '0');
  const char* wineVar = std::getenv("BRIDGE_WINE");
  const std::string wine = wineVar != nullptr && *wineVar != '\0' ? wineVar : "/usr/lib/wine/wine64";
  const std::string key =
      "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
  auto added = testsupport::RunProgram(
      wine, {"reg", "add", key, "/v", "DefaultConnectionSettings", "/t", "REG_BINARY", "/d", hex, "/f"}, 60s);
  ASSERT_EQ(added.exitStatus, 0) << added.out << added.err;
  struct Restore {
    std::string wine, key;
    ~Restore() {
      testsupport::RunProgram(wine, {"reg", "delete", key, "/v", "DefaultConnectionSettings", "/f"}, 60s);
    }
  } restore{wine, key};

  const std::string page = "<html><body>reached through the system's proxy</body></html>";
  auto& web = Make<testsupport::WebServer>(io.get_executor(), page);
  const std::uint16_t webPort = web.Port();
  auto& bridge = AddBridge();
  const auto& account = api->GetAccount();
  // No variable may stand in for the setting, wine's own reading of http_proxy included.
  auto program = Start(
      Args(Endpoint(bridge), {"-e", account.Email, "-p", account.Password, "-n", "box"}),
      {{"https_proxy", ""}, {"HTTPS_PROXY", ""}, {"all_proxy", ""}, {"ALL_PROXY", ""}, {"http_proxy", ""}});
  auto seen = Await(BridgeRequested(bridge, 0, kProgramStep), 60s);
  ASSERT_TRUE(seen) << seen.error().Text() << "\n" << program->Out() << "\n" << proxy.Log();
  auto reply = Await(FetchPage(bridge, 0, 0, webPort, page, kProgramStep), 60s);
  ASSERT_TRUE(reply) << reply.error().Text() << "\n" << program->Out();
  EXPECT_NE(reply->page.find(page), std::string::npos) << reply->page;
  program->Signal(SIGINT);
  ASSERT_TRUE(program->WaitForExit(kProgramStep).has_value()) << program->Out();
  EXPECT_EQ(api->RequestsTo(ApiRoute::Logout).size(), 1u);
}

}  // namespace
}  // namespace bridge::e2e
