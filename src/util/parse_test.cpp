/*
 * Runs ParseInt over one table of accepted and rejected texts, comparing the value on success and
 * the complete error text on failure.
 */
#include "util/parse.hpp"

#include "util/format.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace bridge::util {
namespace {

using namespace std::chrono_literals;

TEST(ParseInt, GoBaseZeroRules) {
  struct Case {
    std::string_view in;
    std::int64_t want;
    std::string_view wantErr;  // "syntax" or "range"
  };
  // Some rows pin which check answers. "08" fails because its leading 0 selects octal; "0x_" gets
  // through the digit loop with no digit and fails on underscore placement; the long run of nines
  // ending in x is a range error because overflow is met before the x.
  const Case cases[] = {
      {"0", 0, ""},
      {"42", 42, ""},
      {"-1", -1, ""},
      {"+7", 7, ""},
      {"0x1F", 31, ""},
      {"0XfF", 255, ""},
      {"-0x10", -16, ""},
      {"0o17", 15, ""},
      {"017", 15, ""},
      {"0b101", 5, ""},
      {"0x_1_F", 31, ""},
      {"0_17", 15, ""},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max(), ""},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), ""},
      {"1_000", 1000, ""},
      {"-1_0", -10, ""},
      {"1__0", 0, "syntax"},
      {"_1", 0, "syntax"},
      {"1_", 0, "syntax"},
      {"0x_", 0, "syntax"},
      {"0x1__0", 0, "syntax"},
      {"0x10_", 0, "syntax"},
      {"", 0, "syntax"},
      {"abc", 0, "syntax"},
      {"-", 0, "syntax"},
      {"0x", 0, "syntax"},
      {"08", 0, "syntax"},
      {"0b2", 0, "syntax"},
      {" 1", 0, "syntax"},
      {"1.5", 0, "syntax"},
      {"9223372036854775808", 0, "range"},
      {"-9223372036854775809", 0, "range"},
      {"99999999999999999999999", 0, "range"},
      {"99999999999999999999999x", 0, "range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseInt(c.in);
    if (c.wantErr.empty()) {
      // The ASSERT leaves the test on failure, so the dereference below happens only with a value.
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      const std::string reason = c.wantErr == "syntax" ? "invalid syntax" : "value out of range";
      // Comparing the whole text also checks that the input is quoted complete, sign included.
      EXPECT_EQ(got.error().Text(), "strconv.ParseInt: parsing " + Quote(c.in) + ": " + reason);
    }
  }
}

}  // namespace
}  // namespace bridge::util
