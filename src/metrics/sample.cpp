/*
 * Keeps a bounded random sample that favours recent values and computes statistics on a sorted
 * copy of it. Update gives each value a random priority that grows with its time, and a full heap
 * replaces its lowest priority when the new one is higher. Snapshot copies the values under the
 * mutex; the SampleSnapshot methods rely on the order it sorts them into.
 */
#include "metrics/sample.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace bridge::metrics {
namespace {

// Priorities grow as exp(alpha * seconds); restarting the base each hour keeps them finite.
constexpr auto kRescaleEvery = std::chrono::hours(1);

// The standard heap functions put the greatest element in front; comparing with > reverses that,
// so the front is the lowest priority, the next to be replaced.
bool lowerPriorityFirst(const auto& a, const auto& b) { return a.priority > b.priority; }

}  // namespace

std::int64_t SampleSnapshot::Min() const { return values.empty() ? 0 : values.front(); }
std::int64_t SampleSnapshot::Max() const { return values.empty() ? 0 : values.back(); }
std::int64_t SampleSnapshot::Sum() const {
  return std::accumulate(values.begin(), values.end(), std::int64_t{0});
}

double SampleSnapshot::Mean() const {
  return values.empty() ? 0.0 : static_cast<double>(Sum()) / static_cast<double>(values.size());
}

double SampleSnapshot::StdDev() const {
  if (values.empty()) return 0.0;
  double mean = Mean();
  double sq = 0;
  for (auto v : values) sq += (static_cast<double>(v) - mean) * (static_cast<double>(v) - mean);
  return std::sqrt(sq / static_cast<double>(values.size()));
}

double SampleSnapshot::Percentile(double q) const {
  if (values.empty()) return 0.0;
  // A rank counted from 1: for {10, 20, 30} and q = 0.6 it is 2.4, so the result is 20 + 0.4 * 10
  // = 24.
  double pos = q * static_cast<double>(values.size() + 1);
  if (pos < 1) return static_cast<double>(values.front());
  // Must come before the interpolation, which would read past the last value at this rank.
  if (pos >= static_cast<double>(values.size())) return static_cast<double>(values.back());
  auto lower = static_cast<double>(values[static_cast<std::size_t>(pos) - 1]);
  auto upper = static_cast<double>(values[static_cast<std::size_t>(pos)]);
  return lower + (pos - std::floor(pos)) * (upper - lower);
}

ExpDecaySample::ExpDecaySample(std::size_t reservoirSize, double alpha)
    : reservoirSize_(reservoirSize),
      alpha_(alpha),
      t0_(Clock::now()),
      nextRescale_(t0_ + kRescaleEvery),
      rng_(std::random_device{}()) {
  heap_.reserve(reservoirSize_);
}

void ExpDecaySample::Update(std::int64_t v, Clock::time_point t) {
  std::lock_guard lock(mu_);
  // Has to precede the age below, which is measured from the t0_ that rescale moves.
  if (t >= nextRescale_) rescale(t);
  ++count_;
  // u in (0, 1]: a zero would make the priority infinite.
  double u = 1.0 - std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
  double age = std::chrono::duration<double>(t - t0_).count();
  Item item{std::exp(alpha_ * age) / u, v};
  if (heap_.size() < reservoirSize_) {
    heap_.push_back(item);
    std::push_heap(heap_.begin(), heap_.end(), lowerPriorityFirst<Item, Item>);
  } else if (reservoirSize_ > 0 && item.priority > heap_.front().priority) {
    // Moves the lowest priority to the back, where the new item overwrites it before push_heap
    // restores the order.
    std::pop_heap(heap_.begin(), heap_.end(), lowerPriorityFirst<Item, Item>);
    heap_.back() = item;
    std::push_heap(heap_.begin(), heap_.end(), lowerPriorityFirst<Item, Item>);
  }
}

void ExpDecaySample::rescale(Clock::time_point now) {
  // Gives the priorities they would have had with now as the base: e^(a(t - t0)) * e^(-a(now -
  // t0)) = e^(a(t - now)). Update calls this with mu_ held.
  double shift = std::exp(-alpha_ * std::chrono::duration<double>(now - t0_).count());
  for (auto& item : heap_) item.priority *= shift;  // a uniform factor keeps the heap order
  t0_ = now;
  nextRescale_ = now + kRescaleEvery;
}

void ExpDecaySample::Clear() {
  std::lock_guard lock(mu_);
  count_ = 0;
  heap_.clear();
  t0_ = Clock::now();
  nextRescale_ = t0_ + kRescaleEvery;
}

std::size_t ExpDecaySample::Size() const {
  std::lock_guard lock(mu_);
  return heap_.size();
}

SampleSnapshot ExpDecaySample::Snapshot() const {
  SampleSnapshot s;
  {
    std::lock_guard lock(mu_);
    s.count = count_;
    s.values.reserve(heap_.size());
    for (const auto& item : heap_) s.values.push_back(item.value);
  }
  // Sorting works on the copy, after the lock is released, so it does not hold up Update.
  std::sort(s.values.begin(), s.values.end());
  return s;
}

}  // namespace bridge::metrics
