// bridge_client_service.exe under wine's service manager, as an administrator uses it: installed
// with the client's arguments, started with `net start`, a page fetched through the tunnel of
// the client it runs, stopped with `net stop` (the client logs out), removed. It runs against
// the Windows build only (scripts/windows-build.sh test); the Linux build has no service.

#include "program_fixture.hpp"
#include "tunnel_entry.hpp"

#include "msg/messages.hpp"
#include "support/toolkit.hpp"
#include "support/web_server.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace bridge::e2e {
namespace {

namespace fs = std::filesystem;
using testsupport::ApiRoute;

constexpr auto kStep = 30s;
// wine starts its service manager on first use, which can take a while on a busy machine.
constexpr auto kCommand = std::chrono::seconds(90);

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class WindowsService : public ProgramFixture {
 protected:
  // A wine program (net, sc, or a path to an .exe) run to its end; its output for messages.
  testsupport::ProgramResult Wine(std::vector<std::string> args) {
    return testsupport::RunProgram(testsupport::WineCommand(), args, kCommand);
  }
  // Asks `sc query` until it shows the state, at most kCommand. wine's `net stop` returns once
  // the stop is asked for, before the service has stopped, and nothing outside the wine prefix
  // hears of a service's change: each query (a wine program run to its end) is the wait.
  std::string AwaitState(const std::string& name, const std::string& state) {
    const auto deadline = std::chrono::steady_clock::now() + kCommand;
    std::string last;
    while (std::chrono::steady_clock::now() < deadline) {
      last = Wine({"sc", "query", name}).out;
      if (last.find(state) != std::string::npos) return "";
    }
    return "the service did not reach " + state + "; last seen:\n" + last;
  }
  static std::string Shown(const testsupport::ProgramResult& r) {
    return "status " + std::to_string(r.exitStatus) + (r.timedOut ? " (timed out)" : "") + "\n" + r.out +
           r.err;
  }
};

TEST_F(WindowsService, RunsTheClientUntilStoppedThenTheClientLogsOut) {
  const std::string client = testsupport::ClientUnderTest(BRIDGE_CLIENT_PATH);
  if (!WindowsProgram()) {
    GTEST_SKIP() << "the service program is built for Windows only: this test runs against "
                    "bridge_client.exe under wine (scripts/windows-build.sh test)";
  }
  const std::string service = (fs::path(client).parent_path() / "bridge_client_service.exe").string();
  ASSERT_TRUE(fs::exists(service)) << "bridge_client_service.exe belongs beside " << client;

  auto& bridge = AddBridge();
  auto* entry = Call([this, &bridge] {
    auto made = std::make_shared<tools::TunnelEntry>(io, bridge);
    others.push_back(made);
    return made.get();
  });
  auto& web = Make<testsupport::WebServer>(io.get_executor(), std::string("<h1>private page</h1>"));
  const auto& account = api->GetAccount();
  const std::string log = LogFile("service.log");
  const std::string name = "bridge_client_test_" + std::to_string(::getpid());

  // The service runs in wine's own session, which knows nothing of this process's
  // environment: the test CA is passed through the service's configuration. Paths on the
  // Linux side are drive Z: there.
  const auto installed = Wine({service,
                               "install",
                               "--name",
                               name,
                               "--manual",
                               "--log",
                               "Z:" + log,
                               "--env",
                               "SSL_CERT_FILE=Z:" + testsupport::TestCaFile(),
                               "--",
                               "--api",
                               api->BaseUrl(),
                               "--bridge",
                               bridge.Address(),
                               "-e",
                               account.Email,
                               "-p",
                               account.Password,
                               "-n",
                               "box",
                               "-l",
                               "DEBUG"});
  ASSERT_EQ(installed.exitStatus, 0) << Shown(installed);
  // Whatever happens below, the service leaves wine's registry again.
  struct Removal {
    std::function<void()> remove;
    ~Removal() { remove(); }
  } removal{[&] {
    Wine({"net", "stop", name});
    Wine({service, "uninstall", "--name", name});
  }};

  const auto started = Wine({"net", "start", name});
  ASSERT_EQ(started.exitStatus, 0) << Shown(started) << readFile(log);
  EXPECT_EQ(AwaitState(name, "RUNNING"), "");

  // The client the service started sets up its bridge; then a page comes through its tunnel.
  auto control = Await(bridge.WaitForControl(0, kStep), kStep + 5s);
  ASSERT_TRUE(control) << control.error().Text() << "\n" << readFile(log);
  auto session = *control;
  std::function<bool()> asked = [session] { return session->Count<msg::ReqBridge>() > 0; };
  auto bridged = Await(testsupport::WaitFor(asked, kStep, "ReqBridge"), kStep + 5s);
  ASSERT_TRUE(bridged) << bridged.Text() << "\n" << readFile(log);
  auto got = Await(testsupport::FetchThroughProxy(entry->Port(), testsupport::ProxyGetRequest(web),
                                                  "<h1>private page</h1>"),
                   kStep);
  EXPECT_TRUE(got.Answer.starts_with("HTTP/1.1 200")) << got.Answer << "\n" << readFile(log);
  EXPECT_TRUE(got.Answer.ends_with("<h1>private page</h1>")) << got.Answer;

  // Stop: the break event reaches the client, which logs out once and ends; the service
  // reports stopped only after that.
  const auto stopped = Wine({"net", "stop", name});
  EXPECT_EQ(stopped.exitStatus, 0) << Shown(stopped) << readFile(log);
  ASSERT_EQ(AwaitState(name, "STOPPED"), "") << readFile(log);
  const auto logouts = api->RequestsTo(ApiRoute::Logout);
  ASSERT_EQ(logouts.size(), 1u) << readFile(log);
  EXPECT_EQ(logouts.back().Header("Authorization"), "Bearer " + account.Token);
  const std::string text = readFile(log);
  EXPECT_NE(text.find("bridge_client_service: started "), std::string::npos) << text;
  EXPECT_NE(text.find("Bridge \"box\" ready to connect!"), std::string::npos) << text;
  EXPECT_NE(text.find("Shutting down"), std::string::npos) << text;
  EXPECT_NE(text.find("bridge_client_service: bridge_client.exe ended with status 1\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.find(account.Password), std::string::npos) << "the password is in the clear in the log:\n"
                                                            << text;

  const auto removed = Wine({service, "uninstall", "--name", name});
  EXPECT_EQ(removed.exitStatus, 0) << Shown(removed);
  EXPECT_NE(Wine({"sc", "query", name}).exitStatus, 0) << "the service is still registered";
}

}  // namespace
}  // namespace bridge::e2e
