/*
 * Checks how expiry texts become instants, how the epoch mark and the clock decide validity, and
 * what the printed form of an access record hides. The first two tests walk tables of cases, and a
 * trace names the row that failed. The mark test changes the process's TZ for a moment and sets it
 * again before its expectations run.
 */
#include "tamsorin/entities.hpp"

#include "support/toolkit.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace bridge::tamsorin {
namespace {

// 2021-06-01 18:30:00 UTC
constexpr std::int64_t kJune1 = 1622572200;

TEST(AccessInfo, SetTokenValidDateReadsOnlyTheLoginLayout) {
  struct Case {
    std::string_view name, text;
    bool zero;
    std::int64_t seconds;
    std::int32_t nanos;
  };
  // Rows with zero set do not use seconds and nanos. Hour 8 instead of 18 is ten hours earlier,
  // hence 36000 seconds less than kJune1.
  const Case cases[] = {
      {"login layout", "2021-06-01 18:30:00.000", false, kJune1, 0},
      {"milliseconds kept", "2021-06-01 18:30:00.123", false, kJune1, 123000000},
      {"one-digit hour", "2021-06-01 8:30:00.000", false, kJune1 - 10 * 3600, 0},
      {"no milliseconds", "2021-06-01 18:30:00", true, 0, 0},
      {"T and zone letter", "2021-06-01T18:30:00.000Z", true, 0, 0},
      {"four fraction digits", "2021-06-01 18:30:00.0000", true, 0, 0},
      {"no such day", "2021-02-29 10:00:00.000", true, 0, 0},
      {"hour out of range", "2021-06-01 24:00:00.000", true, 0, 0},
      {"empty", "", true, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccessInfo a;
    a.AuthTokenValidDate = util::Time::Now();  // must be overwritten either way
    a.SetTokenValidDate(c.text);
    if (c.zero) {
      // The zero time must differ from the epoch: otherwise an unreadable text would count as a
      // token the user gave, and IsAuthValid would be true.
      EXPECT_TRUE(a.AuthTokenValidDate.IsZero());
      EXPECT_FALSE(a.IsTokenValid());
      EXPECT_FALSE(a.IsAuthValid());
    } else {
      EXPECT_EQ(a.AuthTokenValidDate, util::Time::Unix(c.seconds, c.nanos));  // UTC, zone included
    }
  }
}

TEST(AccessInfo, ValidityFollowsTheMarkAndTheClock) {
  // Only the offset and the zone name change; the instant stays the epoch, so the mark must still
  // be recognised.
  util::Time markInBerlin = util::Time::Unix(0);
  markInBerlin.offsetSeconds = 3600;
  markInBerlin.zone = "CET";
  // Read once for the whole table; the hour's margin on either side keeps the rows right while the
  // test runs.
  const util::Time now = util::Time::Now();
  struct Case {
    std::string_view name;
    util::Time date;
    bool tokenAuth, tokenValid;
  };
  // The mark is one exact instant: a nanosecond later the date is an ordinary expiry, long past.
  const Case cases[] = {
      {"mark in UTC", util::Time::Unix(0), true, false},
      {"mark held in another zone", markInBerlin, true, false},
      {"one nanosecond after the mark", util::Time::Unix(0, 1), false, false},
      {"an hour from now", util::Time::Unix(now.unixSeconds + 3600), false, true},
      {"an hour ago", util::Time::Unix(now.unixSeconds - 3600), false, false},
      {"zero time", util::Time{}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccessInfo a;
    a.AuthTokenValidDate = c.date;
    EXPECT_EQ(a.IsTokenAuthentication(), c.tokenAuth);
    EXPECT_EQ(a.IsTokenValid(), c.tokenValid);
    EXPECT_EQ(a.IsAuthValid(), c.tokenAuth || c.tokenValid);
  }
}

TEST(AccessInfo, TokenAuthenticationMarkIsTheEpochInTheLocalZone) {
  const char* saved = std::getenv("TZ");
  // Copied because the text getenv points to may not survive the change of TZ below.
  const std::string savedTz = saved ? saved : "";
  // wine's msvcrt keeps only two letters of the zone's name ("CE"); Windows keeps three.
  if (testsupport::RunningUnderWine())
    GTEST_SKIP() << "wine's C runtime cuts the zone name of TZ=CET-1 to two letters";
  // In a POSIX TZ value the sign counts westward, so "CET-1" is one hour east of UTC, an offset of
  // +3600 seconds.
  testsupport::SetEnvironment("TZ", "CET-1");
  ::tzset();
  // Taken while the changed zone is in force; the value carries its own offset and zone name, so
  // it can be checked after TZ is set again.
  const util::Time mark = TokenAuthenticationMark();
  testsupport::SetEnvironment("TZ", saved ? savedTz : "");
  ::tzset();

  EXPECT_TRUE(mark.SameInstant(util::Time::Unix(0)));
  EXPECT_EQ(mark.offsetSeconds, 3600);
  EXPECT_EQ(mark.zone, "CET");
  EXPECT_NE(mark, util::Time::Unix(0));  // the exact comparison sees the zone
  AccessInfo a;
  a.AuthTokenValidDate = mark;
  EXPECT_TRUE(a.IsTokenAuthentication());
  // Midnight UTC reads 01:00 at +01:00, and a zero fraction is not printed.
  EXPECT_EQ(*util::FormatRfc3339Nano(mark), "1970-01-01T01:00:00+01:00");
}

TEST(AccessInfo, GoValueMasksTheTokenAndPassword) {
  AccessInfo a{"tok-secret", util::Time::Unix(kJune1), "", "pw-secret", "https://api.example"};
  const std::string v = GoValue(a);
  // Both the sample token and the sample password contain this word, so one search covers the two
  // masks.
  EXPECT_EQ(v.find("secret"), std::string::npos) << v;
  EXPECT_NE(v.find("2021-06-01 18:30:00 +0000 UTC"), std::string::npos) << v;
  // The last 21 characters are the space, the 19 of the endpoint and the closing brace: the
  // endpoint is printed in full, as the last field.
  EXPECT_EQ(v.substr(v.size() - 21), " https://api.example}");
}

}  // namespace
}  // namespace bridge::tamsorin
