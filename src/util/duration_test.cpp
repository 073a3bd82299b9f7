/*
 * Table-driven checks of both directions of the duration text. Each table row is one case, traced
 * by its text so that a failure names it. The rows lean on the edges: both ends of the int64
 * range, zero units, both code points for micro, and malformed input with its exact error text.
 */
#include "util/duration.hpp"

#include <gtest/gtest.h>

namespace bridge::util {
namespace {

using namespace std::chrono_literals;

TEST(FormatDuration, GoForms) {
  struct Case {
    Duration d;
    std::string_view want;
  };
  // The last two rows are the ends of the int64 range, whose magnitudes differ by one nanosecond;
  // the minimum has no positive counterpart in int64.
  const Case cases[] = {
      {5s, "5s"},
      {80s, "1m20s"},
      {5min, "5m0s"},
      {1500ms, "1.5s"},
      {2h, "2h0m0s"},
      {0s, "0s"},
      {1ms, "1ms"},
      {1500ns, "1.5\xc2\xb5s"},
      {1ns, "1ns"},
      {-5s, "-5s"},
      {2h + 10min + 1ns, "2h10m0.000000001s"},
      {Duration(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
      {Duration(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

TEST(ParseDuration, GoRules) {
  struct Case {
    std::string_view in;
    Duration want;
    // Empty when the parse must succeed; otherwise the exact error text, and want is not looked
    // at.
    std::string_view wantErr;
  };
  const Case cases[] = {
      {"0", 0s, ""},
      {"-0", 0s, ""},
      {"10s", 10s, ""},
      {"2h10m", 2h + 10min, ""},
      {"24h", 24h, ""},
      {"1.5h", 90min, ""},
      {"-1.5s", -1500ms, ""},
      {"+3m", 3min, ""},
      {".5s", 500ms, ""},
      {"1.s", 1s, ""},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns, ""},
      {"3\xc2\xb5s", 3us, ""},
      {"3\xce\xbcs", 3us, ""},
      {"9223372036854775807ns", Duration(std::numeric_limits<std::int64_t>::max()), ""},
      {"-9223372036854775808ns", Duration(std::numeric_limits<std::int64_t>::min()), ""},
      {"10", 0s, "time: missing unit in duration \"10\""},
      {"", 0s, "time: invalid duration \"\""},
      {"-", 0s, "time: invalid duration \"-\""},
      {".s", 0s, "time: invalid duration \".s\""},
      {"s", 0s, "time: invalid duration \"s\""},
      {"1x", 0s, "time: unknown unit \"x\" in duration \"1x\""},
      {"1\xc3\xa9", 0s, "time: unknown unit \"\\xc3\\xa9\" in duration \"1\\xc3\\xa9\""},
      {"9223372036854775808ns", 0s, "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", 0s, "time: invalid duration \"3000000h\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseDuration(c.in);
    if (c.wantErr.empty()) {
      // ASSERT ends the whole test here, because reading the value of a failed Result would throw.
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->count(), c.want.count());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.wantErr);
    }
  }
}

}  // namespace
}  // namespace bridge::util
