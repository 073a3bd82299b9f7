// Start-up as a user meets it: the access banner on standard output, whatever the log
// destination. The clients manager runs after it for the life of the process, so the client
// is pointed at a REST API whose answers break off mid-body, which ends the process.

#include "support/fake_api.hpp"
#include "support/run_program.hpp"
#include "util/id.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace bridge {
namespace {

std::string expectedBanner() {
  const util::LocalAddressInfo local = util::GetLocalAddressInfo();
  std::string b =
      "|\n"
      "| For access to localhost applications, in Tamsorin please replace localhost by one of the "
      "following:\n"
      "|\n"
      "| " +
      local.hostName + "\n";
  for (const auto& a : local.addresses) b += "| " + a + "\n";
  b += "|\n| Example:\n| http://localhost:8080 -> http://" + local.hostName +
       ":8080\n|\n| For more details please check documentation at:\n"
       "| https://docs.tamsorin.example/bridge/setup\n|\n";
  return b;
}

TEST(Startup, BannerGoesToStandardOutputWhateverTheLogDestination) {
  const auto dir = std::filesystem::temp_directory_path() / ("bridge-startup-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string logFile = (dir / "client.log").string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  boost::asio::io_context io;
  testsupport::FakeApi api(io.get_executor());
  api.SetFault(testsupport::ApiRoute::Login, testsupport::ApiFault::CloseMidBody());
  api.SetFault(testsupport::ApiRoute::User, testsupport::ApiFault::CloseMidBody());
  auto work = boost::asio::make_work_guard(io);
  std::thread server([&io] { io.run(); });
  const std::vector<std::string> platform{"--api", api.BaseUrl(), "--bridge", "127.0.0.1:1"};
  const Case cases[] = {
      {"no log output", {"--token", "t0k3n", "--output", "none"}},
      {"log to a file", {"--token", "t0k3n", "-o", logFile, "-l", "DEBUG"}},
      {"console log", {"-e", "user@example.com", "-p", "secret"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = c.args;
    args.insert(args.end(), platform.begin(), platform.end());
    const auto r = testsupport::RunProgram(BRIDGE_CLIENT_PATH, args, std::chrono::seconds(30));
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_TRUE(r.out.starts_with(expectedBanner())) << r.out;
  }
  work.reset();
  io.stop();
  server.join();
  // The file destination is opened at start-up.
  EXPECT_TRUE(std::filesystem::exists(logFile));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace bridge
