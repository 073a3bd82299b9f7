/*
 * Computes the doubling back-off between retries of a refused move and decides whether another try
 * is allowed. The functions depend only on their arguments, so the caller must pass the last wait
 * back in.
 */
#include "control/retry_wait.hpp"

#include <algorithm>

namespace bridge::client {

namespace {
constexpr util::Duration kFirstRetryWait = std::chrono::seconds(5);
constexpr util::Duration kLargestRetryWait = std::chrono::seconds(300);
}  // namespace

util::Duration IncreaseRetryWait(std::optional<util::Duration> wait) {
  if (!wait) return kFirstRetryWait;
  // Compared as doubles of nanoseconds, truncated back to whole nanoseconds.
  const double doubled = 2.0 * static_cast<double>(wait->count());
  // Starting from an absent wait, repeated calls give 5, 10, 20, 40, 80, 160 and then 300 s: twice
  // 160 is 320, which the cap cuts to 300, where it stays.
  return util::Duration(
      static_cast<std::int64_t>(std::min(doubled, static_cast<double>(kLargestRetryWait.count()))));
}

bool MoveMayBeRetried(std::int64_t errorCode,
                      const std::optional<std::chrono::system_clock::time_point>& retryUntil) {
  return errorCode == kBridgeAlreadyExistsCode && retryUntil.has_value();
}

bool RetryDeadlinePassed(std::chrono::system_clock::time_point now,
                         std::chrono::system_clock::time_point retryUntil) {
  return now > retryUntil;
}

}  // namespace bridge::client
