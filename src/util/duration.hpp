#pragma once
// Durations as the system's texts and options write them, in Go's forms.

#include "util/error.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace bridge::util {

using Duration = std::chrono::nanoseconds;

// "5s", "1m20s", "5m0s", "1.5s", "0s" (Go's Duration.String()).
std::string FormatDuration(Duration d);
// Go's time.ParseDuration: units h m s ms us µs ns, fractions, a sign, "0" alone; Go's error
// texts on failure.
Result<Duration> ParseDuration(std::string_view text);

}  // namespace bridge::util
