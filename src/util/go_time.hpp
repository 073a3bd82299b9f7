#pragma once
// A point in time as Go's time.Time.String() prints it, which is what %v of a time shows.

#include <chrono>
#include <string>

namespace bridge::util {

// "2021-06-01 12:15:00.5 +0200 CEST" in the local zone; a zone without an abbreviation is
// named by its offset.
std::string FormatGoTime(std::chrono::system_clock::time_point t);

}  // namespace bridge::util
