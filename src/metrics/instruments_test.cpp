/*
 * Checks the instruments against hand-worked numbers. The sample and meter tests pass time points
 * built from one t0, so hours of decay run without waiting; the timer test backdates its start for
 * the same reason. Random sampling is checked by bounds and wide tolerances where the exact values
 * depend on the draws.
 */
#include "metrics/instruments.hpp"

#include "metrics/interval.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

namespace bridge::metrics {
namespace {

using namespace std::chrono_literals;

TEST(Counter, AddsUpAcrossThreadsAndGaugeKeepsTheLastValue) {
  Counter c;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&c] {
      for (int i = 0; i < 10000; ++i) {
        c.Inc(3);
        c.Dec(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Each round nets 2, so a lost update would miss the total of 80000.
  EXPECT_EQ(c.Count(), 4 * 10000 * 2);
  c.Clear();
  c.Dec(5);
  EXPECT_EQ(c.Count(), -5);

  Gauge g;
  EXPECT_EQ(g.Value(), 0);
  g.Update(42);
  g.Update(-7);
  EXPECT_EQ(g.Value(), -7);
}

TEST(ExpDecaySample, KeepsAtMostTheReservoirWithSanePercentiles) {
  ExpDecaySample s(kReservoirSize, kDecayAlpha);
  auto t0 = ExpDecaySample::Clock::now();
  for (int v = 1; v <= 10000; ++v) s.Update(v, t0);
  EXPECT_EQ(s.Size(), kReservoirSize);
  auto snap = s.Snapshot();
  EXPECT_EQ(snap.count, 10000);
  ASSERT_EQ(snap.values.size(), kReservoirSize);
  EXPECT_GE(snap.Min(), 1);
  EXPECT_LE(snap.Max(), 10000);
  // Values of one moment are sampled uniformly: the median is near 5000 (sd about 150).
  EXPECT_NEAR(snap.Percentile(0.5), 5000, 1000);
  EXPECT_LE(snap.Percentile(0.5), snap.Percentile(0.75));
  EXPECT_LE(snap.Percentile(0.75), snap.Percentile(0.99));
  EXPECT_NEAR(snap.Mean(), 5000, 1000);

  // Ten minutes later new values outweigh old ones by e^9: they displace nearly all of them.
  for (int i = 0; i < 1000; ++i) s.Update(-1, t0 + 10min);
  snap = s.Snapshot();
  EXPECT_EQ(snap.values.size(), kReservoirSize);
  // The 1000 new values fit in the 1028 slots, which leaves 28 for the old values with the highest
  // priorities.
  EXPECT_EQ(std::count(snap.values.begin(), snap.values.end(), -1), 1000);

  // Past the hourly rescale the sample keeps working with finite priorities.
  for (int i = 0; i < 2000; ++i) s.Update(7, t0 + 3h);
  snap = s.Snapshot();
  EXPECT_EQ(snap.values.size(), kReservoirSize);
  EXPECT_EQ(snap.Min(), 7);
  EXPECT_EQ(snap.Max(), 7);
}

TEST(SampleSnapshot, PercentilesInterpolate) {
  struct Case {
    std::vector<std::int64_t> values;
    double q, want;
  };
  // The rank is q * (n + 1): 0.75 over four values gives 3.75, three quarters of the way from the
  // third value, 3, to the fourth, 4.
  const Case cases[] = {
      {{}, 0.5, 0},           {{1, 2, 3, 4}, 0.5, 2.5},   {{1, 2, 3, 4}, 0.0, 1},
      {{1, 2, 3, 4}, 1.0, 4}, {{1, 2, 3, 4}, 0.75, 3.75}, {{10}, 0.99, 10},
  };
  for (const auto& c : cases) {
    SampleSnapshot s{static_cast<std::int64_t>(c.values.size()), c.values};
    EXPECT_DOUBLE_EQ(s.Percentile(c.q), c.want) << "q=" << c.q << " n=" << c.values.size();
  }
}

TEST(Meter, RatesTickEveryFiveSecondsAndDecay) {
  auto t0 = Meter::Clock::now();
  Meter m(t0);
  m.Mark(10, t0 + 1s);
  EXPECT_EQ(m.Rate1(t0 + 4s), 0.0);  // no tick yet
  // 10 marks in a 5-second tick make 2 per second, and the first tick sets the average to that
  // rate without smoothing.
  EXPECT_DOUBLE_EQ(m.Rate1(t0 + 5s), 2.0);
  EXPECT_DOUBLE_EQ(m.Rate15(t0 + 5s), 2.0);
  // Twelve idle ticks (one minute) take the one-minute average down by e.
  EXPECT_NEAR(m.Rate1(t0 + 65s), 2.0 / std::exp(1.0), 1e-9);
  // The five-minute average falls only to 2 * e^-0.2, about 1.64, against 0.74 for one minute.
  EXPECT_GT(m.Rate5(t0 + 65s), m.Rate1(t0 + 65s));
  EXPECT_EQ(m.Count(), 10);
  // RateMean does not tick, so a time before the last read works: 10 marks over 10 s.
  EXPECT_DOUBLE_EQ(m.RateMean(t0 + 10s), 1.0);
}

TEST(Timer, RecordsDurationsThroughAnInterval) {
  auto timer = std::make_shared<Timer>();
  timer->Update(3ms);
  Interval iv{std::make_shared<DurationTimer>(DurationTimer{std::chrono::steady_clock::now() - 2s, timer})};
  iv.Timer->Stop();
  EXPECT_EQ(timer->Count(), 2);
  auto snap = timer->Snapshot();
  EXPECT_EQ(snap.Min(), std::chrono::nanoseconds(3ms).count());
  EXPECT_GE(snap.Max(), std::chrono::nanoseconds(2s).count());
  EXPECT_FALSE(Interval{}.Timer);
}

}  // namespace
}  // namespace bridge::metrics
