#pragma once
// In-memory metric instruments. Every operation is thread-safe; nothing is registered or exported.

#include "metrics/sample.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <utility>

namespace bridge::metrics {

// The reservoir and decay of every histogram and timer: biased towards the last five minutes.
inline constexpr std::size_t kReservoirSize = 1028;
inline constexpr double kDecayAlpha = 0.015;

// A running integer total.
class Counter {
 public:
  void Inc(std::int64_t n) { count_.fetch_add(n, std::memory_order_relaxed); }
  void Dec(std::int64_t n) { count_.fetch_sub(n, std::memory_order_relaxed); }
  void Clear() { count_.store(0, std::memory_order_relaxed); }
  std::int64_t Count() const { return count_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> count_{0};
};

// The current value of something.
class Gauge {
 public:
  void Update(std::int64_t v) { value_.store(v, std::memory_order_relaxed); }
  std::int64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

// Event counts with the mean rate and 1-, 5- and 15-minute moving averages (events per second).
// The averages advance in 5-second ticks, caught up whenever the meter is touched.
class Meter {
 public:
  using Clock = std::chrono::steady_clock;

  Meter() : Meter(Clock::now()) {}
  explicit Meter(Clock::time_point start);

  void Mark(std::int64_t n) { Mark(n, Clock::now()); }
  void Mark(std::int64_t n, Clock::time_point now);
  std::int64_t Count() const;
  double Rate1(Clock::time_point now = Clock::now());
  double Rate5(Clock::time_point now = Clock::now());
  double Rate15(Clock::time_point now = Clock::now());
  double RateMean(Clock::time_point now = Clock::now()) const;

 private:
  struct Ewma {
    double alpha;
    double rate = 0;
    bool initialised = false;
  };
  void catchUp(Clock::time_point now);

  mutable std::mutex mu_;
  const Clock::time_point start_;
  Clock::time_point lastTick_;
  std::int64_t count_ = 0;
  std::int64_t uncounted_ = 0;  // marks since the last tick
  Ewma m1_, m5_, m15_;
};

// The distribution of integer values over an exponentially decaying sample.
class Histogram {
 public:
  Histogram() : sample_(kReservoirSize, kDecayAlpha) {}
  void Update(std::int64_t v) { sample_.Update(v); }
  void Clear() { sample_.Clear(); }
  SampleSnapshot Snapshot() const { return sample_.Snapshot(); }

 private:
  ExpDecaySample sample_;
};

// Durations (in nanoseconds) with their distribution and rate.
class Timer {
 public:
  void Update(std::chrono::nanoseconds d);
  void UpdateSince(std::chrono::steady_clock::time_point start);
  template <class F>
  void Time(F&& f) {
    auto start = std::chrono::steady_clock::now();
    std::forward<F>(f)();
    UpdateSince(start);
  }
  std::int64_t Count() const { return meter_.Count(); }
  SampleSnapshot Snapshot() const { return histogram_.Snapshot(); }
  Meter& Rates() { return meter_; }

 private:
  Histogram histogram_;
  Meter meter_;
};

}  // namespace bridge::metrics
