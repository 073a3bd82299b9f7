#pragma once
// A moment in the machine's local time zone.

#include <ctime>
#include <string>

namespace bridge::platform {

struct LocalTime {
  std::tm fields{};        // the calendar fields in the local zone
  long offsetSeconds = 0;  // east of UTC
  std::string zone;        // the zone's abbreviation, empty when the system has none
};

LocalTime ToLocalTime(std::time_t t);

}  // namespace bridge::platform
