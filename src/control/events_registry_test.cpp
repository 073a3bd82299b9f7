/*
 * Exercises EventsRegistry through its public calls: counting up to the limit, keeping keys apart,
 * limits of 0 or below, the log records and racing callers. Add returns true when it refuses, and
 * Remove's result is true when it carries an error, so EXPECT_FALSE marks success for both.
 */
#include "control/events_registry.hpp"

#include "support/client_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

namespace bridge::client {
namespace {

using testsupport::CapturedLog;

// With limit 2 the count runs 1, 2, refused at 2, then 1, 2, 1, 0: one removal frees exactly one
// place.
TEST(EventsRegistry, CountsUpToTheLimitPerKey) {
  struct Case {
    const char* name;
    std::int64_t limit;
    std::string key;
  };
  const Case cases[] = {{"limit 2", 2, "1"}, {"empty key is a key like any other", 2, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventsRegistry r(c.limit, log::BridgeLogger());
    EXPECT_FALSE(r.Add(c.key));
    EXPECT_FALSE(r.Add(c.key));
    EXPECT_TRUE(r.Add(c.key));  // refused: nothing counted
    EXPECT_EQ(r.Count(c.key), 2);
    EXPECT_FALSE(r.Remove(c.key));
    EXPECT_FALSE(r.Add(c.key));
    EXPECT_FALSE(r.Remove(c.key));
    EXPECT_FALSE(r.Remove(c.key));
    // The entry stays at 0.
    EXPECT_EQ(r.Count(c.key), 0);
    EXPECT_EQ(r.Count("other"), std::nullopt);
  }
}

TEST(EventsRegistry, KeysAreCountedApart) {
  EventsRegistry r(1, log::BridgeLogger());
  EXPECT_FALSE(r.Add(""));
  EXPECT_FALSE(r.Add("0"));
  EXPECT_TRUE(r.Add(""));
  EXPECT_TRUE(r.Add("0"));
  EXPECT_FALSE(r.Add("1"));
}

// The refusal comes before any entry is made, so Remove still finds no entry after two Adds.
TEST(EventsRegistry, NoLimitLeftRefusesEverythingAndCreatesNoEntry) {
  for (std::int64_t limit : {0, -1}) {
    SCOPED_TRACE(limit);
    EventsRegistry r(limit, log::BridgeLogger());
    EXPECT_TRUE(r.Add("k"));
    EXPECT_TRUE(r.Add("k"));
    EXPECT_EQ(r.Count("k"), std::nullopt);
    EXPECT_EQ(r.Remove("k").Text(), "No event found for key: k");
  }
}

TEST(EventsRegistry, LogsEveryAddAndEachRemoval) {
  CapturedLog logs;
  EventsRegistry r(1, log::Logger("registry", log::EmptyFields));
  EXPECT_FALSE(r.Add("3"));
  EXPECT_TRUE(r.Add("3"));
  EXPECT_FALSE(r.Remove("3"));
  EXPECT_TRUE(r.Remove("nope"));  // the callers log this one
  // The refused Add logs the same message as the counted one, while the failed Remove logs
  // nothing.
  EXPECT_EQ(logs.Messages(log::Level::Debug, "registry"),
            (std::vector<std::string>{"Increasing event with key 3", "Increasing event with key 3",
                                      "Decrease event key 3"}));
  EXPECT_EQ(logs.Lines().size(), 3u);
}

TEST(EventsRegistry, RacingAddsNeverExceedTheLimit) {
  constexpr int kThreads = 16;
  constexpr std::int64_t kLimit = 5;
  for (int round = 0; round < 20; ++round) {
    EventsRegistry r(kLimit, log::BridgeLogger());
    // Holds the threads until all 16 have arrived, so their Adds overlap as much as possible.
    std::latch start(kThreads);
    std::atomic<int> counted{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        if (!r.Add("0")) counted.fetch_add(1);
      });
    }
    for (auto& t : threads) t.join();
    // Of 16 Adds, 5 are counted and 11 refused.
    ASSERT_EQ(counted.load(), kLimit) << "round " << round;
    ASSERT_EQ(r.Count("0"), kLimit);
  }
}

}  // namespace
}  // namespace bridge::client
