// The simulator's tunnel entry with the real bridge_client behind it: a forward-proxy request
// sent to the entry comes back from a web server of the client's side, through the client's
// proxy connection and local proxy; and without a client, a 502 that says why.

#include "tunnel_entry.hpp"

#include "support/bridge_server.hpp"
#include "support/fake_api.hpp"
#include "support/loopback.hpp"
#include "support/run_program.hpp"
#include "support/test_ca.hpp"
#include "support/web_server.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace bridge::tools {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace testsupport;

constexpr auto kStep = 20s;

// The bridge client running for the length of a test; killed at the end, its output kept
// for the failure message.
class ClientProcess {
 public:
  explicit ClientProcess(const std::vector<std::string>& args) {
    logPath_ =
        std::filesystem::temp_directory_path() / ("simulator-test-client-" + std::to_string(::getpid()));
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
    std::vector<std::string> all = ProgramCommand(ClientUnderTest(BRIDGE_CLIENT_PATH));
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], &files, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&files);
  }
  ~ClientProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove(logPath_, ignored);
  }
  bool Started() const { return pid_ > 0; }
  std::string Output() const {
    std::ifstream in(logPath_);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

 private:
  pid_t pid_ = -1;
  std::filesystem::path logPath_;
};

TEST(TunnelEntry, WithoutAClientAnswers502SayingWhy) {
  InstallTestCa();
  asio::io_context io;
  LoopbackBridgeServer server(io);
  TunnelEntryOptions options;
  options.ClientWait = 200ms;
  TunnelEntry entry(io, server, options);
  auto got = RunFor(
      io, FetchThroughProxy(entry.Port(), "GET http://127.0.0.1:1/ HTTP/1.1\r\n\r\n", "\r\n\r\n"), kStep);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Answer.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << got->Answer;
  EXPECT_EQ(got->Trailing,
            "bridge simulator: no bridge client connected: timed out waiting for a bridge client's "
            "control connection\n");
  EXPECT_TRUE(got->EndedByProxy);
  EXPECT_EQ(entry.Refused(), 1);
  EXPECT_EQ(entry.Opened(), 0);
}

TEST(TunnelEntry, CarriesRequestsThroughTheRealClientOnOneProxyConnection) {
  InstallTestCa();
  asio::io_context io;
  LoopbackBridgeServer server(io);
  FakeApi api(io.get_executor());
  WebServer web(io.get_executor(), "<h1>private page</h1>");
  auto lines = std::make_shared<std::string>();
  TunnelEntryOptions options;
  options.Log = [lines](const std::string& line) { *lines += line + "\n"; };
  TunnelEntry entry(io, server, options);
  const auto& account = api.GetAccount();
  ClientProcess client(
      {"--api", api.BaseUrl(), "--bridge", server.Address(), "-e", account.Email, "-p", account.Password});
  ASSERT_TRUE(client.Started());

  // The bridge is established once ReqBridge is answered; tunnels may go from then on.
  auto control = RunFor(io, server.WaitForControl(0, kStep), kStep);
  ASSERT_TRUE(control && *control) << client.Output();
  auto session = **control;
  std::function<bool()> asked = [session] { return session->Count<msg::ReqBridge>() > 0; };
  auto bridged = RunFor(io, WaitFor(asked, kStep, "ReqBridge"), kStep);
  ASSERT_TRUE(bridged && *bridged) << client.Output();

  // Twice: the second tunnel goes on the proxy connection the first one asked for. The
  // answer comes whole; the end of our side ends the request body, which ends the tunnel,
  // whose end reaches us as the end of the entry's side.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("tunnel " + std::to_string(i + 1));
    auto got =
        RunFor(io, FetchThroughProxy(entry.Port(), ProxyGetRequest(web), "<h1>private page</h1>"), kStep);
    ASSERT_TRUE(got) << *lines << client.Output();
    EXPECT_TRUE(got->Answer.starts_with("HTTP/1.1 200")) << got->Answer << "\n" << client.Output();
    EXPECT_TRUE(got->Answer.ends_with("<h1>private page</h1>")) << got->Answer;
    EXPECT_EQ(got->Trailing, "");
    EXPECT_TRUE(got->EndedByProxy) << *lines;
  }
  EXPECT_EQ(entry.Opened(), 2);
  EXPECT_EQ(entry.Refused(), 0);
  EXPECT_EQ(server.Proxies().size(), 1u) << "the second tunnel should reuse the open proxy connection";
}

}  // namespace
}  // namespace bridge::tools
