#if defined(_WIN32)

#include "platform/localtime.hpp"

#include <time.h>

namespace bridge::platform {

LocalTime ToLocalTime(std::time_t t) {
  // The runtime reads the zone (TZ or the system setting) once; _tzname relies on it.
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
  // msvcrt.dll, the runtime this program links, has _tzname but not the newer _get_tzname.
  if (const char* name = _tzname[out.fields.tm_isdst > 0 ? 1 : 0]; name != nullptr) {
    // Windows names zones in full ("W. Europe Standard Time"); their capitals make the
    // short form a time stamp carries ("WEST").
    for (; *name != '\0'; ++name) {
      if (*name >= 'A' && *name <= 'Z') out.zone += *name;
    }
  }
  return out;
}

}  // namespace bridge::platform

#endif  // _WIN32
