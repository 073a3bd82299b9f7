#pragma once
// An exponentially decaying reservoir sample: a fixed number of values, weighted towards the
// last few minutes (forward decay, Cormode et al. 2009). Thread-safe.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <vector>

namespace bridge::metrics {

// Statistics over a copy of the sampled values, taken at one moment.
struct SampleSnapshot {
  std::int64_t count = 0;            // every value ever recorded, not only the kept ones
  std::vector<std::int64_t> values;  // the kept values, sorted

  std::int64_t Min() const;
  std::int64_t Max() const;
  std::int64_t Sum() const;  // of the kept values
  double Mean() const;
  double StdDev() const;
  // q in [0, 1]; interpolates between neighbours, 0 for no values.
  double Percentile(double q) const;
};

class ExpDecaySample {
 public:
  using Clock = std::chrono::steady_clock;

  ExpDecaySample(std::size_t reservoirSize, double alpha);

  void Update(std::int64_t v) { Update(v, Clock::now()); }
  void Update(std::int64_t v, Clock::time_point t);
  void Clear();
  std::size_t Size() const;
  SampleSnapshot Snapshot() const;

 private:
  struct Item {
    double priority;
    std::int64_t value;
  };
  void rescale(Clock::time_point now);

  const std::size_t reservoirSize_;
  const double alpha_;
  mutable std::mutex mu_;
  std::int64_t count_ = 0;
  std::vector<Item> heap_;  // min-heap on priority
  Clock::time_point t0_;
  Clock::time_point nextRescale_;
  std::mt19937_64 rng_;
};

}  // namespace bridge::metrics
