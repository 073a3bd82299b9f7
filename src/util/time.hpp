#pragma once
// A point in time held in a zone, with the texts the platform exchanges it in.

#include "util/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace bridge::util {

// An instant plus the zone it is shown in (offset and abbreviation). The default value is the
// zero time, January 1 of year 1, 00:00:00 UTC, which is why the seconds are not a chrono
// time_point: nanosecond time_points end in 1677.
struct Time {
  static constexpr std::int64_t kZeroUnixSeconds = -62135596800;

  std::int64_t unixSeconds = kZeroUnixSeconds;
  std::int32_t nanos = 0;          // [0, 1e9)
  std::int32_t offsetSeconds = 0;  // east of UTC
  std::string zone = "UTC";        // may be empty for a bare numeric offset

  static Time Unix(std::int64_t seconds, std::int32_t nanos = 0);  // in UTC
  static Time Now();                                               // in UTC
  // The same instant shown in the machine's local zone.
  Time Local() const;

  bool IsZero() const { return unixSeconds == kZeroUnixSeconds && nanos == 0; }
  // Instants only, whatever the zones.
  bool SameInstant(const Time& o) const { return unixSeconds == o.unixSeconds && nanos == o.nanos; }
  bool After(const Time& o) const {
    return unixSeconds != o.unixSeconds ? unixSeconds > o.unixSeconds : nanos > o.nanos;
  }
  // Exact: instant, offset and zone name all equal.
  friend bool operator==(const Time&, const Time&) = default;
};

// RFC 3339 with up to nine fraction digits, trailing zeros dropped, "Z" for a zero offset:
// the JSON form of a time. Fails outside the years 0..9999.
Result<std::string> FormatRfc3339Nano(const Time& t);
// Strict RFC 3339 (the JSON form read back). A zone offset equal to the local zone's at that
// instant takes the local zone's name; other offsets keep an empty name.
Result<Time> ParseRfc3339(std::string_view text);
// The printed form: "2021-06-01 18:30:00.5 +0000 UTC".
std::string GoString(const Time& t);
// %v prints the same form.
inline std::string GoValue(const Time& t) { return GoString(t); }

}  // namespace bridge::util
