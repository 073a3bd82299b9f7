/*
 * Checks how a refused move is retried, from the pure timing rules to the whole of handleRetry.
 * The first two tests call the helper functions with fixed values, and the others run handleRetry
 * on a Fixture's io_context. Those register the event's key where a release should succeed, run
 * the retry, then compare the returned error, the registry count, the log lines and the queued
 * events. The queue is drained last, because draining closes it.
 */
#include "control/model.hpp"

#include "support/client_fixture.hpp"
#include "support/loopback.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

namespace bridge::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::CapturedLog;
using testsupport::RunFor;
using Clock = std::chrono::system_clock;

// An absent wait starts at 5 s, while a present one is doubled and cut to 300 s: 160 s and 200 s
// both end there. With no lower bound, 0 stays 0 and 1 ms becomes 2 ms.
TEST(IncreaseRetryWait, DoublesUpTo300SecondsWithoutALowerBound) {
  struct Case {
    const char* name;
    std::optional<util::Duration> wait;
    util::Duration want;
  };
  const Case cases[] = {
      {"absent", std::nullopt, 5s}, {"5s", 5s, 10s},      {"0 stays 0", 0s, 0s}, {"1ms", 1ms, 2ms},
      {"160s", 160s, 300s},         {"200s", 200s, 300s}, {"300s", 300s, 300s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IncreaseRetryWait(c.wait), c.want);
  }
}

TEST(HandleRetry, OnlyARefusedMoveWithinItsDeadlineIsRetried) {
  // A fixed instant, so that the rows can sit exactly on the deadline or one nanosecond past it,
  // which the real clock would not allow.
  const auto deadline = Clock::time_point(std::chrono::seconds(1700000000));
  struct Case {
    const char* name;
    std::int64_t code;
    std::optional<Clock::time_point> retryUntil;
    Clock::time_point now;
    bool wantRetry;
  };
  const Case cases[] = {
      {"unreadable answer", 1, deadline, deadline - 1h, false},
      {"other refusal", 3, deadline, deadline - 1h, false},
      {"code 2 outside a move", 2, std::nullopt, deadline - 1h, false},
      {"code 2 before the deadline", 2, deadline, deadline - 1h, true},
      {"code 2 exactly at the deadline", 2, deadline, deadline, true},
      {"code 2 a nanosecond after", 2, deadline, deadline + 1ns, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same two checks in the same order as in handleRetry. The && keeps the empty deadline of
    // the third row from being dereferenced.
    const bool retry = MoveMayBeRetried(c.code, c.retryUntil) && !RetryDeadlinePassed(c.now, *c.retryUntil);
    EXPECT_EQ(retry, c.wantRetry);
  }
}

// `m` is built from config, queue and registry, so these must stay declared above it.
struct Fixture {
  CapturedLog logs;
  asio::io_context io;
  std::shared_ptr<Configuration> config = [] {
    auto c = std::make_shared<Configuration>();
    c->ServerAddress = "bridge.example:443";
    c->ServerEndpointIndex = 1;
    c->TamsorinAccessInfo.AuthToken = "secret";
    return c;
  }();
  std::shared_ptr<EventsQueue> queue = std::make_shared<EventsQueue>(io.get_executor());
  std::shared_ptr<EventsRegistry> registry = std::make_shared<EventsRegistry>(2, log::BridgeLogger());
  std::shared_ptr<Model> m = newClientModel(io.get_executor(), config, queue, registry);
  std::shared_ptr<ControlConnCell> old = std::make_shared<ControlConnCell>();

  // Drops the lines written while the model was built, so tests can compare the full list of
  // messages from handleRetry alone.
  Fixture() { logs.Clear(); }

  // The outer optional is empty on a timeout; the error inside is empty when the event was queued.
  // Tests therefore assert `got` first and then look at `*got`.
  std::optional<util::Error> retry(std::int64_t code, std::optional<TimePoint> until,
                                   std::optional<util::Duration> wait) {
    return RunFor(io, m->handleRetry(old, util::Error("refused"), code, until, wait, "new.example:443"), 5s);
  }
  // What was queued: Close puts the end behind it, so this never waits.
  std::vector<ConnectEvent> queued() {
    // Closes the fixture's queue, so it has to come after the retry being tested.
    auto drain = [this]() -> asio::awaitable<std::vector<ConnectEvent>> {
      co_await queue->Close();
      std::vector<ConnectEvent> out;
      for (;;) {
        auto e = co_await queue->Take();
        if (!e) break;
        out.push_back(std::move(*e));
      }
      co_return out;
    };
    return RunFor(io, drain(), 5s).value_or(std::vector<ConnectEvent>{});
  }
  // The log lines include the printed configuration, so expected messages are put together from
  // the same text.
  std::string configText() const { return util::Sprintf("%v", config); }
};

// All rows return the refusal, but they stop at different points. Only the passed deadline gets
// beyond the first check, so only that row logs that the bridge already exists.
TEST(HandleRetry, NotRetriedReturnsTheRefusalAndQueuesNothing) {
  struct Case {
    const char* name;
    std::int64_t code;
    // An offset and not a time, because handleRetry compares with the real clock.
    std::optional<util::Duration> untilFromNow;
    bool wantExistsLine;
  };
  const Case cases[] = {
      {"unreadable answer in a move", 1, 1h, false},
      {"code 2 outside a move", 2, std::nullopt, false},
      {"code 2 after the deadline", 2, -1s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Add returns an error, so false means that the key was registered.
    ASSERT_FALSE(f.registry->Add("1"));
    std::optional<TimePoint> until;
    if (c.untilFromNow) until = Clock::now() + *c.untilFromNow;
    auto got = f.retry(c.code, until, 5s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Text(), "refused");
    EXPECT_EQ(f.logs.Messages(log::Level::Info, "client"),
              c.wantExistsLine
                  ? std::vector<std::string>{"Can not connect to instance, bridge already exists\n"}
                  : std::vector<std::string>{});
    EXPECT_EQ(f.logs.Messages(log::Level::Debug, "client"), std::vector<std::string>{});
    // The count is still 1: a refusal that is not retried leaves the event registered.
    EXPECT_EQ(f.registry->Count("1"), 1);
    EXPECT_TRUE(f.queued().empty());
  }
}

TEST(HandleRetry, AFirstRetryReleasesTheEventAndQueuesTheNextWithoutWaiting) {
  Fixture f;
  ASSERT_FALSE(f.registry->Add("1"));
  const TimePoint until = Clock::now() + 1h;
  // Without a wait there is no sleep and no "Waiting" line, and the next wait starts at 5 s.
  auto got = f.retry(2, until, std::nullopt);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_EQ(f.registry->Count("1"), 0);
  EXPECT_EQ(f.logs.Messages(log::Level::Info, "client"),
            std::vector<std::string>{"Can not connect to instance, bridge already exists\n"});
  EXPECT_EQ(f.logs.Messages(log::Level::Debug, "client"),
            std::vector<std::string>{"Next waiting will be 5s second for this new instance with config " +
                                     f.configText() + "\n"});
  // The debug line prints the configuration, whose access token must not appear in it.
  EXPECT_FALSE(f.logs.Contains("secret"));

  const auto events = f.queued();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].ServerEndpointIndex, 1);
  EXPECT_EQ(events[0].NewInstanceUrl, "new.example:443");
  // The same cell is handed on, not a copy, so the next run still reaches the old connection.
  EXPECT_EQ(events[0].OldInstanceConnection, f.old);
  EXPECT_EQ(events[0].RetryUntil, until);
  EXPECT_EQ(events[0].RetryWait, 5s);
}

TEST(HandleRetry, ALaterRetrySleepsTheGivenWaitFirst) {
  Fixture f;
  ASSERT_FALSE(f.registry->Add("1"));
  const TimePoint until = Clock::now() + 1h;
  // A steady clock, since the system clock may be adjusted during the sleep.
  const auto started = std::chrono::steady_clock::now();
  auto got = f.retry(2, until, 3ms);
  const auto slept = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  // Only a lower bound is checked, because a busy machine may take longer.
  EXPECT_GE(slept, 3ms);
  const auto info = f.logs.Messages(log::Level::Info, "client");
  EXPECT_EQ(info,
            (std::vector<std::string>{
                "Can not connect to instance, bridge already exists\n",
                "Waiting 3ms second, before retrying to new instance with config " + f.configText() + "\n"}));
  EXPECT_EQ(f.logs.Messages(log::Level::Debug, "client"),
            std::vector<std::string>{"Next waiting will be 6ms second for this new instance with config " +
                                     f.configText() + "\n"});
  const auto events = f.queued();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].RetryWait, 6ms);
  // The deadline is passed on unchanged while the wait doubles from 3 ms to 6 ms, so a chain of
  // retries still ends at the time first set.
  EXPECT_EQ(events[0].RetryUntil, until);
}

TEST(HandleRetry, AFailedRegistryRemovalIsReturnedAndNothingIsQueued) {
  Fixture f;  // the event's key "1" was never added
  auto got = f.retry(2, Clock::now() + 1h, std::nullopt);
  ASSERT_TRUE(got);
  // The registry's error takes the place of "refused". As the removal comes before the queueing,
  // no event is left behind.
  EXPECT_EQ(got->Text(), "No event found for key: 1");
  EXPECT_TRUE(f.queued().empty());
}

TEST(HandleRetry, AMoveWithoutNewInstanceUrlIsCountedUnderTheEmptyKey) {
  Fixture f;
  ASSERT_FALSE(f.registry->Add(""));
  // Calls handleRetry directly because the fixture's helper passes a fixed cell and URL. The
  // missing cell is carried into the event as null.
  auto got = RunFor(
      f.io, f.m->handleRetry(nullptr, util::Error("refused"), 2, Clock::now() + 1h, std::nullopt, ""), 5s);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_EQ(f.registry->Count(""), 0);
  const auto events = f.queued();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].OldInstanceConnection, nullptr);
}

}  // namespace
}  // namespace bridge::client
