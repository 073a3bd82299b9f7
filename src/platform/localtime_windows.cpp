#if defined(_WIN32)

#include "platform/localtime.hpp"

#include <time.h>

#include <cstddef>

namespace bridge::platform {

LocalTime ToLocalTime(std::time_t t) {
  // The runtime reads the zone (TZ or the system setting) once; _get_tzname relies on it.
  static const bool zoneRead = [] {
    _tzset();
    return true;
  }();
  (void)zoneRead;
  LocalTime out;
  if (localtime_s(&out.fields, &t) != 0) {
    gmtime_s(&out.fields, &t);  // outside the range the C runtime converts: shown in UTC
    return out;
  }
  // Reading the local fields back as UTC gives the offset in force at that moment, DST included.
  std::tm copy = out.fields;
  const std::time_t asUtc = _mkgmtime(&copy);
  if (asUtc != static_cast<std::time_t>(-1)) out.offsetSeconds = static_cast<long>(asUtc - t);
  char name[64] = {};
  std::size_t size = 0;
  if (_get_tzname(&size, name, sizeof name, out.fields.tm_isdst > 0 ? 1 : 0) == 0 && size > 1) {
    // Windows names zones in full ("W. Europe Standard Time"); their capitals make the
    // short form a time stamp carries ("WEST").
    for (std::size_t i = 0; i + 1 < size; ++i) {
      if (name[i] >= 'A' && name[i] <= 'Z') out.zone += name[i];
    }
  }
  return out;
}

}  // namespace bridge::platform

#endif  // _WIN32
