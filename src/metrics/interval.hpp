#pragma once
// The timing record every connection carries; nothing in the client fills it, so it stays empty.

#include <chrono>
#include <memory>

namespace bridge::metrics {

class Timer;

// One running measurement: Stop() records the time since start into the destination timer.
struct DurationTimer {
  std::chrono::steady_clock::time_point start;
  std::shared_ptr<Timer> destination;

  void Stop() const;  // a null destination records nothing
};

struct Interval {
  std::shared_ptr<DurationTimer> Timer;  // none when empty
};

}  // namespace bridge::metrics
