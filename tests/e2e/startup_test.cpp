// Start-up as a user meets it: the access banner on standard output, whatever the log
// destination, and the set-up message after it; the program then runs until interrupted.

#include "e2e/program_fixture.hpp"
#include "util/id.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace bridge::e2e {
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

using Startup = ProgramFixture;

TEST_F(Startup, BannerGoesToStandardOutputWhateverTheLogDestination) {
  const std::string logFile = LogFile("client.log");
  // The bridge server is never reached: start-up is over once the client is set up.
  RefusingAddress nowhere(io);
  const auto& account = api->GetAccount();
  api->AcceptToken("t0k3n");
  const std::string ready = "Bridge \"box\" ready to connect!\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool logsOnConsole;
  };
  const Case cases[] = {
      {"no log output", {"--token", "t0k3n", "-n", "box", "--output", "none"}, false},
      {"log to a file", {"--token", "t0k3n", "-n", "box", "-o", logFile, "-l", "DEBUG"}, false},
      {"console log", {"-e", account.Email, "-p", account.Password, "-n", "box"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto program = Start(Args(nowhere.Address(), c.args));
    EXPECT_TRUE(program->WaitFor(ready, 20s)) << program->Out();
    // The program does not end by itself: the clients manager runs until interrupted.
    EXPECT_FALSE(program->Exit().has_value());
    program->Signal(WindowsProgram() ? SIGINT : SIGTERM);
    const auto exit = program->WaitForExit(10s);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->Status, 1);
    const std::string out = program->Out();
    EXPECT_TRUE(out.starts_with(expectedBanner())) << out;
    if (!c.logsOnConsole) {
      // Nothing but the banner and the set-up message: the log lines went elsewhere.
      EXPECT_EQ(out, expectedBanner() + ready);
    } else {
      EXPECT_NE(out.find("Starting clients manager"), std::string::npos) << out;
    }
    EXPECT_EQ(program->Err(), "");
  }
  // The file destination is opened at start-up and receives the log lines.
  EXPECT_TRUE(std::filesystem::exists(logFile));
  EXPECT_GT(std::filesystem::file_size(logFile), 0u);
}

}  // namespace
}  // namespace bridge::e2e
