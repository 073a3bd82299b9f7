/*
 * Splits the time point into whole seconds and a nanosecond rest, has platform::ToLocalTime turn
 * the seconds into local calendar fields, then joins date, fraction, numeric offset and zone name
 * in that order.
 */
#include "util/go_time.hpp"

#include "platform/localtime.hpp"

#include <cstdio>
#include <ctime>

namespace bridge::util {

std::string FormatGoTime(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  // Division truncates toward zero, so half a second before 1970 gives secs 0 and frac -500000000;
  // the borrow makes that -1 and 500000000.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  const auto tt = static_cast<std::time_t>(secs);
  const platform::LocalTime local = platform::ToLocalTime(tt);
  char date[64];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local.fields);
  std::string out = date;
  // A nonzero fraction has a nonzero digit, so trimming stops before the point: 120 ms gives
  // .120000000, then .12.
  if (frac != 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, ".%09lld", static_cast<long long>(frac));
    std::string f = digits;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  const long off = local.offsetSeconds;
  const long aoff = off < 0 ? -off : off;
  char zone[64];
  std::snprintf(zone, sizeof zone, " %c%02ld%02ld ", off < 0 ? '-' : '+', aoff / 3600, (aoff / 60) % 60);
  out += zone;
  if (!local.zone.empty()) {
    out += local.zone;
  } else {
    // Go names a zone without an abbreviation by its offset.
    char name[64];
    std::snprintf(name, sizeof name, "%c%02ld%02ld", off < 0 ? '-' : '+', aoff / 3600, (aoff / 60) % 60);
    out += name;
  }
  return out;
}

}  // namespace bridge::util
