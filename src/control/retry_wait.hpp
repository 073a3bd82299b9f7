#pragma once
// The back-off of a refused move to a new server instance. It keeps no state: the current
// wait travels in the move's connect events.

#include "util/gofmt.hpp"

#include <chrono>
#include <cstdint>
#include <optional>

namespace bridge::client {

// The code with which a server refuses because the bridge already exists on that instance;
// only it can lead to a retry of a move.
inline constexpr std::int64_t kBridgeAlreadyExistsCode = 2;

// The next wait: 5 s when absent, else twice the wait, at most 300 s (no lower bound: 0
// stays 0).
util::Duration IncreaseRetryWait(std::optional<util::Duration> wait);

// A refusal is retried only inside a move (which carries a deadline) and only for code 2.
bool MoveMayBeRetried(std::int64_t errorCode,
                      const std::optional<std::chrono::system_clock::time_point>& retryUntil);

// Only a time strictly after the deadline stops the retries; a refusal exactly at it is
// still retried.
bool RetryDeadlinePassed(std::chrono::system_clock::time_point now,
                         std::chrono::system_clock::time_point retryUntil);

}  // namespace bridge::client
