// Start-up as a user meets it: the access banner on standard output, whatever the log
// destination.

#include "support/run_program.hpp"
#include "util/id.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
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
  const Case cases[] = {
      {"no log output", {"--token", "t0k3n", "--output", "none"}},
      {"log to a file", {"--token", "t0k3n", "-o", logFile, "-l", "DEBUG"}},
      {"console log", {"-e", "user@example.com", "-p", "secret"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = testsupport::RunProgram(BRIDGE_CLIENT_PATH, c.args);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, expectedBanner());
    EXPECT_EQ(r.err, "");
  }
  // Nothing logged yet, but the file destination is opened at start-up.
  EXPECT_TRUE(std::filesystem::exists(logFile));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace bridge
