/*
 * Turns the expiry text of a login answer into an instant, and decides from that instant whether
 * an access record may be used. One date field serves two cases: the Unix epoch marks a token the
 * user gave, and any other value is an expiry compared with the clock. Text that cannot be read
 * ends as the zero time, which passes neither test.
 */
#include "tamsorin/entities.hpp"

#include "log/logger.hpp"

#include <chrono>

namespace bridge::tamsorin {
namespace {

bool digitsAt(std::string_view s, std::size_t pos, std::size_t n) {
  if (s.size() < pos + n) return false;
  for (std::size_t i = pos; i < pos + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// Checks neither range nor characters, so digitsAt must have accepted the same span first.
int numberAt(std::string_view s, std::size_t pos, std::size_t n) {
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// "2006-01-02 15:04:05.000" read as UTC; the hour may have one digit, the fraction separator
// may be a comma, as the platform's own parser allows.
bool parseValidDate(std::string_view s, util::Time& out) {
  // Each size test stands before the index it guards and the chain stops at the first failure, so
  // a short text is not read past its end.
  if (!digitsAt(s, 0, 4) || s.size() < 5 || s[4] != '-' || !digitsAt(s, 5, 2) || s.size() < 8 ||
      s[7] != '-' || !digitsAt(s, 8, 2) || s.size() < 11 || s[10] != ' ')
    return false;
  const int year = numberAt(s, 0, 4), month = numberAt(s, 5, 2), day = numberAt(s, 8, 2);
  std::size_t p = 11;
  // In "8:30" the second character is ':', so one digit is taken; p carries the shift to all later
  // positions.
  const std::size_t hourDigits = digitsAt(s, p, 2) ? 2 : 1;
  if (!digitsAt(s, p, hourDigits)) return false;
  const int hour = numberAt(s, p, hourDigits);
  p += hourDigits;
  if (s.size() < p + 1 || s[p] != ':' || !digitsAt(s, p + 1, 2)) return false;
  const int minute = numberAt(s, p + 1, 2);
  p += 3;
  if (s.size() < p + 1 || s[p] != ':' || !digitsAt(s, p + 1, 2)) return false;
  const int second = numberAt(s, p + 1, 2);
  p += 3;
  // The exact length turns away a missing fraction, a fourth digit and a trailing zone letter.
  if (s.size() != p + 4 || (s[p] != '.' && s[p] != ',') || !digitsAt(s, p + 1, 3)) return false;
  const int millis = numberAt(s, p + 1, 3);

  using namespace std::chrono;
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) return false;
  const year_month_day ymd{std::chrono::year{year}, std::chrono::month{unsigned(month)},
                           std::chrono::day{unsigned(day)}};
  // ok() knows the month lengths and leap years: 2021-02-29 fails here.
  if (day < 1 || !ymd.ok()) return false;
  const std::int64_t days = sys_days{ymd}.time_since_epoch().count();
  // 2021-06-01 18:30:00 is day 18779, so 18779 * 86400 + 66600 = 1622572200; ".123" becomes
  // 123000000 nanoseconds.
  out = util::Time::Unix(days * 86400 + hour * 3600 + minute * 60 + second, millis * 1000000);
  return true;
}

}  // namespace

void AccessInfo::SetTokenValidDate(std::string_view text) {
  util::Time t;
  if (!parseValidDate(text, t)) t = util::Time{};
  AuthTokenValidDate = t;
}

bool AccessInfo::IsTokenAuthentication() const { return AuthTokenValidDate.SameInstant(util::Time::Unix(0)); }

bool AccessInfo::IsTokenValid() const { return AuthTokenValidDate.After(util::Time::Now()); }

// The mark lies in the past, so the clock test alone would refuse a token the user gave.
bool AccessInfo::IsAuthValid() const { return IsTokenAuthentication() || IsTokenValid(); }

util::Time TokenAuthenticationMark() { return util::Time::Unix(0).Local(); }

std::string GoValue(const AccessInfo& a) {
  return "{" + log::Mask(a.AuthToken) + " " + util::GoString(a.AuthTokenValidDate) + " " + a.AuthEmail + " " +
         log::Mask(a.AuthPassword) + " " + a.ApiEndpoint + "}";
}

}  // namespace bridge::tamsorin
