/*
 * Turns event counts into rates without a background thread. Mark and the three moving-average
 * reads first call catchUp under the mutex, which applies the whole ticks elapsed since lastTick_;
 * RateMean needs only the total and the start time. Timer passes each duration to its histogram
 * and marks its meter once.
 */
#include "metrics/instruments.hpp"

#include "metrics/interval.hpp"

#include <cmath>

namespace bridge::metrics {
namespace {

constexpr auto kTick = std::chrono::seconds(5);

// The weight of one 5-second tick: for one minute 1 - e^(-1/12), about 0.08, so twelve idle ticks
// shrink the rate by e.
double alphaFor(double minutes) { return 1.0 - std::exp(-5.0 / 60.0 / minutes); }

}  // namespace

Meter::Meter(Clock::time_point start)
    : start_(start), lastTick_(start), m1_{alphaFor(1)}, m5_{alphaFor(5)}, m15_{alphaFor(15)} {}

void Meter::catchUp(Clock::time_point now) {
  if (now < lastTick_ + kTick) return;
  auto ticks = (now - lastTick_) / kTick;
  // The remainder carries over: 12 s after lastTick_ gives 2 ticks, and 2 s stay for the next
  // call.
  lastTick_ += ticks * kTick;
  // The first tick takes the marks since the last one; the idle ticks after it only decay.
  double instant = static_cast<double>(uncounted_) / std::chrono::duration<double>(kTick).count();
  uncounted_ = 0;
  for (Ewma* e : {&m1_, &m5_, &m15_}) {
    if (e->initialised) {
      e->rate += e->alpha * (instant - e->rate);
    } else {
      e->rate = instant;
      e->initialised = true;
    }
    // The first tick is already applied above, hence ticks - 1; a single tick multiplies by 1.
    e->rate *= std::pow(1.0 - e->alpha, static_cast<double>(ticks - 1));
  }
}

void Meter::Mark(std::int64_t n, Clock::time_point now) {
  std::lock_guard lock(mu_);
  // Runs before the marks are added, so they fall into the tick now open, not one that has ended.
  catchUp(now);
  count_ += n;
  uncounted_ += n;
}

std::int64_t Meter::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

double Meter::Rate1(Clock::time_point now) {
  std::lock_guard lock(mu_);
  catchUp(now);
  return m1_.rate;
}

double Meter::Rate5(Clock::time_point now) {
  std::lock_guard lock(mu_);
  catchUp(now);
  return m5_.rate;
}

double Meter::Rate15(Clock::time_point now) {
  std::lock_guard lock(mu_);
  catchUp(now);
  return m15_.rate;
}

double Meter::RateMean(Clock::time_point now) const {
  std::lock_guard lock(mu_);
  double seconds = std::chrono::duration<double>(now - start_).count();
  return seconds > 0 ? static_cast<double>(count_) / seconds : 0.0;
}

void Timer::Update(std::chrono::nanoseconds d) {
  histogram_.Update(d.count());
  meter_.Mark(1);
}

void Timer::UpdateSince(std::chrono::steady_clock::time_point start) {
  Update(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start));
}

void DurationTimer::Stop() const {
  if (destination) destination->UpdateSince(start);
}

}  // namespace bridge::metrics
