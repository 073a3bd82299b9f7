/*
 * Compares FormatGoTime, and Sprintf's %v of the same time, with fixed texts for Berlin summer and
 * winter time. The fixture switches the process's TZ before the test body and passes the saved
 * value back afterwards.
 */
#include "util/go_time.hpp"

#include "support/toolkit.hpp"
#include "util/format.hpp"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace bridge::util {
namespace {

using namespace std::chrono_literals;

// Runs with a fixed zone so the expected texts don't depend on the machine.
class FormatGoTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(_WIN32)
    GTEST_SKIP() << "the Windows C runtime knows no zone database (TZ=Europe/Berlin), only "
                    "TZ texts with US daylight-saving rules";
#endif
    const char* tz = std::getenv("TZ");
    // Copied, because the pointer from getenv may stop being valid once the environment changes.
    if (tz != nullptr) saved_ = tz;
    hadTz_ = tz != nullptr;
    testsupport::SetEnvironment("TZ", "Europe/Berlin");
    // The C library keeps the zone it has loaded; tzset makes it read TZ again.
    tzset();
  }
  void TearDown() override {
    // gtest calls TearDown even when SetUp skipped, and then nothing was saved to put back.
    if (IsSkipped()) return;
    testsupport::SetEnvironment("TZ", hadTz_ ? saved_ : "");
    tzset();
  }

 private:
  std::string saved_;
  bool hadTz_ = false;
};

TEST_F(FormatGoTimeTest, GoTimeString) {
  using std::chrono::system_clock;
  // 2021-06-01 08:15:00 UTC
  const system_clock::time_point summer{std::chrono::seconds(1622535300)};
  const system_clock::time_point winter{std::chrono::seconds(1609459200)};  // 2021-01-01 00:00:00 UTC
  struct Case {
    system_clock::time_point t;
    std::string_view want;
  };
  // The last row is -1 s + 500 ms, half a second before the epoch, and covers the borrow for
  // negative times.
  const Case cases[] = {
      {summer + std::chrono::nanoseconds(123456789), "2021-06-01 10:15:00.123456789 +0200 CEST"},
      {summer + 120ms, "2021-06-01 10:15:00.12 +0200 CEST"},
      {summer, "2021-06-01 10:15:00 +0200 CEST"},
      {winter, "2021-01-01 01:00:00 +0100 CET"},
      {system_clock::time_point{} - 1s + 500ms, "1970-01-01 00:59:59.5 +0100 CET"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatGoTime(c.t), c.want);
    EXPECT_EQ(Sprintf("%v", c.t), c.want);
  }
}

}  // namespace
}  // namespace bridge::util
