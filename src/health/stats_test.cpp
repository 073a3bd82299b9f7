#include "health/stats.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace bridge::health {
namespace {

TEST(Stats, EndedConnectionsKeepTheirBytes) {
  Stats stats;
  auto a = stats.ConnectionBytes();
  auto b = stats.ConnectionBytes();
  a->ToApplication += 100;
  b->ToCloud += 7;
  EXPECT_EQ(stats.Read().BytesToApplication, 100u);
  a.reset();  // the connection ended
  b->ToApplication += 1;
  const Snapshot s = stats.Read();
  EXPECT_EQ(s.BytesToApplication, 101u);
  EXPECT_EQ(s.BytesToCloud, 7u);
}

// Connections come and go on other loops while a scraper reads: the total it sees never goes
// down, and at the end it is every byte added.
TEST(Stats, BytesNeverGoDownWhileConnectionsEnd) {
  Stats stats;
  constexpr int kThreads = 4, kConnections = 200, kAdds = 50;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&] {
      for (int c = 0; c < kConnections; ++c) {
        auto counts = stats.ConnectionBytes();
        for (int i = 0; i < kAdds; ++i) counts->ToCloud.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::uint64_t last = 0;
  bool monotonic = true;
  for (int i = 0; i < 2000; ++i) {
    const std::uint64_t now = stats.Read().BytesToCloud;
    if (now < last) monotonic = false;
    last = now;
  }
  for (auto& w : writers) w.join();
  EXPECT_TRUE(monotonic);
  EXPECT_EQ(stats.Read().BytesToCloud, std::uint64_t{kThreads} * kConnections * kAdds);
}

TEST(Stats, RoundTripIsPingToPong) {
  Stats stats;
  stats.BridgeEstablished(1);
  EXPECT_LT(stats.Read().Bridges.at(1).HeartbeatRoundTrip, 0) << "no pong yet";
  stats.PingSent(1);
  stats.PongReceived(1);
  const double rtt = stats.Read().Bridges.at(1).HeartbeatRoundTrip;
  EXPECT_GE(rtt, 0);
  EXPECT_LT(rtt, 5);
}

}  // namespace
}  // namespace bridge::health
