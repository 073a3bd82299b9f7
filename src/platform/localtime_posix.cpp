/*
 * Converts with localtime_r, then copies the offset and zone name out of the extended tm fields.
 */
#if !defined(_WIN32)

#include "platform/localtime.hpp"

namespace bridge::platform {

LocalTime ToLocalTime(std::time_t t) {
  LocalTime out;
  localtime_r(&t, &out.fields);
  out.offsetSeconds = out.fields.tm_gmtoff;
  if (out.fields.tm_zone != nullptr) out.zone = out.fields.tm_zone;
  return out;
}

}  // namespace bridge::platform

#endif  // !_WIN32
