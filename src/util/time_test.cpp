/*
 * Checks the time texts against fixed instants: the RFC 3339 form written and read back, the exact
 * errors for malformed input, and the printed form. Expected strings do not depend on the
 * machine's zone, since each Time carries its own offset and name.
 */
#include "util/time.hpp"

#include "util/format.hpp"

#include <gtest/gtest.h>

namespace bridge::util {
namespace {

// Sets only how the instant is shown; seconds remain UTC and are not shifted by offset.
Time zoned(std::int64_t seconds, std::int32_t nanos, std::int32_t offset, std::string zone) {
  Time t = Time::Unix(seconds, nanos);
  t.offsetSeconds = offset;
  t.zone = std::move(zone);
  return t;
}

TEST(Time, Rfc3339FormTrimsTheFractionAndWritesTheOffset) {
  struct Case {
    std::string_view name;
    Time t;
    std::string_view want;
  };
  // 1622572200 is 2021-06-01 18:30:00 UTC, so +7200 shows 20:30 and -19800 shows 13:00. The last
  // row counts nanoseconds forward from second -1, which gives 23:59:59.999.
  const Case cases[] = {
      {"zero time", Time{}, "0001-01-01T00:00:00Z"},
      {"epoch", Time::Unix(0), "1970-01-01T00:00:00Z"},
      {"half second", Time::Unix(1622572200, 500000000), "2021-06-01T18:30:00.5Z"},
      {"nanoseconds", Time::Unix(1622572200, 123456789), "2021-06-01T18:30:00.123456789Z"},
      {"east", zoned(1622572200, 0, 7200, "CEST"), "2021-06-01T20:30:00+02:00"},
      {"west with minutes", zoned(1622572200, 0, -(5 * 3600 + 1800), ""), "2021-06-01T13:00:00-05:30"},
      {"zero offset, named zone", zoned(0, 0, 0, "GMT"), "1970-01-01T00:00:00Z"},
      {"before the epoch", Time::Unix(-1, 999000000), "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = FormatRfc3339Nano(c.t);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
    // Reads the text back to show that instant and offset survive. The zone name is left out
    // because the text does not carry it: the "GMT" row is written with Z and comes back as "UTC".
    auto back = ParseRfc3339(*got);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_TRUE(back->SameInstant(c.t));
    EXPECT_EQ(back->offsetSeconds, c.t.offsetSeconds);
  }
  // The first second past the accepted range; one second less still formats, as
  // 9999-12-31T23:59:59Z.
  auto tooLate = FormatRfc3339Nano(Time::Unix(253402300800));  // year 10000
  ASSERT_FALSE(tooLate);
  EXPECT_EQ(tooLate.error().Text(), "Time.MarshalJSON: year outside of range [0,9999]");
}

TEST(Time, ParseRfc3339RejectsOtherShapes) {
  struct Case {
    std::string_view text, want;
  };
  // The shape errors quote the unread remainder and the layout element expected there, while the
  // range errors name only the field. February 30 passes the field reads and fails on the month's
  // length.
  const Case cases[] = {
      {"2021-06-01 18:30:00Z",
       R"(parsing time "2021-06-01 18:30:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 18:30:00Z" as "T")"},
      {"2021-06-01T18:30:00",
       R"(parsing time "2021-06-01T18:30:00" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"21-06-01T18:30:00Z",
       R"(parsing time "21-06-01T18:30:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse "21-06-01T18:30:00Z" as "2006")"},
      {"2021-13-01T18:30:00Z", R"(parsing time "2021-13-01T18:30:00Z": month out of range)"},
      {"2021-02-30T18:30:00Z", R"(parsing time "2021-02-30T18:30:00Z": day out of range)"},
      {"2021-06-01T18:30:00Zx", R"(parsing time "2021-06-01T18:30:00Zx": extra text: "x")"},
      {"2021-06-01T18:30:00+24:00",
       R"(parsing time "2021-06-01T18:30:00+24:00": timezone hour out of range)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseRfc3339(c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

TEST(Time, PrintedForm) {
  EXPECT_EQ(GoString(Time{}), "0001-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(GoString(Time::Unix(1622572200, 500000000)), "2021-06-01 18:30:00.5 +0000 UTC");
  EXPECT_EQ(GoString(zoned(1622572200, 0, 7200, "CEST")), "2021-06-01 20:30:00 +0200 CEST");
  // With no zone name the numeric offset stands in for it, so it appears twice.
  EXPECT_EQ(GoString(zoned(1622572200, 0, 7200, "")), "2021-06-01 20:30:00 +0200 +0200");
  EXPECT_EQ(util::Sprintf("Last pong: %v", Time::Unix(0)), "Last pong: 1970-01-01 00:00:00 +0000 UTC");
}

}  // namespace
}  // namespace bridge::util
