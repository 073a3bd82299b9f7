/*
 * Turns the end of a client run into a stop-or-restart choice, a log text and the wait before the
 * next start.
 */
#include "supervise.hpp"

#include <algorithm>
#include <cstdio>

namespace bridge::service {

AfterExit Decide(std::uint32_t exitStatus) {
  switch (exitStatus) {
    case 0:
    case kStatusInterrupted:
    case kStatusUsage:
      return AfterExit::Stop;
    default:
      return AfterExit::Restart;
  }
}

std::string DescribeStatus(std::uint32_t exitStatus) {
  char text[16];
  if (exitStatus <= 0xFFFF) {
    std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(exitStatus));
  } else {
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(exitStatus));
  }
  return text;
}

Backoff::Duration Backoff::After(Duration run) {
  if (run >= settled_) next_ = first_;
  const Duration wait = next_;
  // With first 1 s and cap 5 s, short runs get waits of 1, 2, 4, 5, 5 s.
  next_ = std::min(cap_, next_ * 2);
  return wait;
}

}  // namespace bridge::service
