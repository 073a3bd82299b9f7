#if defined(_WIN32)

#include "platform/localtime.hpp"

#include <time.h>

#include <cstddef>

namespace bridge::platform {

LocalTime ToLocalTime(std::time_t t) {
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
    out.zone.assign(name, size - 1);  // size counts the terminating NUL
  }
  return out;
}

}  // namespace bridge::platform

#endif  // _WIN32
