/*
 * Checks the key and printed form of connect events, then the queue's capacity, order and ending.
 * The single-threaded queue tests drive one io_context by hand: RunFor takes a coroutine to its
 * result, while co_spawn followed by poll leaves an operation parked, so that its waiting can be
 * observed before something releases it. The last test gives each producer a context and a thread
 * of its own and consumes on yet another context.
 */
#include "control/connect_event.hpp"

#include "support/log_capture.hpp"
#include "support/loopback.hpp"
#include "support/toolkit.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace bridge::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::RunFor;

// Without a url the event counts as an initial connect, since EventKey looks at the url alone to
// tell the two kinds apart.
ConnectEvent event(std::int64_t index, std::string url = "") {
  ConnectEvent e;
  e.ServerEndpointIndex = index;
  e.NewInstanceUrl = std::move(url);
  return e;
}

TEST(EventKey, InitialConnectsShareTheEmptyKeyMovesAreCountedPerEndpoint) {
  struct Case {
    const char* name;
    ConnectEvent e;
    std::string want;
  };
  const Case cases[] = {
      {"initial, endpoint 0", event(0), ""},           {"initial, endpoint 1", event(1), ""},
      {"move, endpoint 0", event(0, "host:443"), "0"}, {"move, endpoint 1", event(1, "host:443"), "1"},
      {"move, endpoint 12", event(12, "x"), "12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EventKey(c.e), c.want);
  }
}

TEST(ConnectEvent, PrintedForm) {
  if (testsupport::RunningUnderWine())
    GTEST_SKIP() << "wine's C runtime cuts the zone name of UTC to two letters";
  // The deadline is printed with its zone, so the zone is pinned to keep the expected text the
  // same on every machine.
  log::testing::ScopedTz utc("UTC");
  // The two spaces after 0 surround the empty url.
  EXPECT_EQ(util::Sprintf("%v", event(0)), "{0  <nil> <nil> <nil>}");
  ConnectEvent move = event(1, "new:443");
  // A cell that holds no connection prints as "&{<nil>}", unlike the plain "<nil>" of an absent
  // cell above.
  move.OldInstanceConnection = std::make_shared<ControlConnCell>();
  move.RetryUntil = std::chrono::system_clock::time_point(std::chrono::seconds(1622541600));
  move.RetryWait = 10s;
  EXPECT_EQ(util::Sprintf("%v", move), "{1 new:443 &{<nil>} 2021-06-01 10:00:00 +0000 UTC 10s}");
}

TEST(EventsQueue, AFullQueueMakesTheNextPutWaitUntilATake) {
  asio::io_context io;
  EventsQueue q(io.get_executor());
  auto fill = [&]() -> asio::awaitable<bool> {
    bool all = true;
    // Puts indexes 0 to 9999, which fills the default capacity exactly without any Put having to
    // wait.
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(EventsQueue::kCapacity); ++i) {
      const bool put = co_await q.Put(event(i));
      all = all && put;
    }
    co_return all;
  };
  ASSERT_EQ(RunFor(io, fill(), 10s), true);

  std::atomic<bool> putDone{false};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await q.Put(event(10000));
        putDone = true;
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  // A context that ran out of work or was stopped stays stopped, and poll would then return
  // without running the new task.
  io.restart();
  io.poll();  // everything runnable has run: the put is parked on the full queue
  EXPECT_FALSE(putDone);

  // The outer optional is RunFor's, the inner one is Take's; the event must be present in both.
  auto first = RunFor(io, q.Take(), 5s);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->ServerEndpointIndex, 0);
  io.restart();
  io.poll();
  EXPECT_TRUE(putDone);

  // First in, first out, the late one last.
  auto drain = [&]() -> asio::awaitable<std::int64_t> {
    // Index 0 is already taken, so counting starts at 1. The result is the first index that failed
    // to arrive in turn: 57 if event 57 were missing, 10001 if all came.
    std::int64_t expect = 1;
    for (; expect <= 10000; ++expect) {
      auto e = co_await q.Take();
      if (!e || e->ServerEndpointIndex != expect) break;
    }
    co_return expect;
  };
  EXPECT_EQ(RunFor(io, drain(), 10s), 10001);
}

TEST(EventsQueue, AClosedQueueDeliversWhatItHoldsThenReportsTheEnd) {
  asio::io_context io;
  EventsQueue q(io.get_executor());
  auto body = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      const bool put = co_await q.Put(event(i, "u"));
      EXPECT_TRUE(put);
    }
    co_await q.Close();
    const bool late = co_await q.Put(event(9));
    EXPECT_FALSE(late);
    for (int i = 0; i < 3; ++i) {
      auto e = co_await q.Take();
      EXPECT_TRUE(e.has_value());
      if (e) {
        EXPECT_EQ(e->ServerEndpointIndex, i);
      }
    }
    auto end1 = co_await q.Take();
    // The end marker is queued only once, so this second Take relies on the flag set by the first;
    // waiting on the channel again would never finish.
    auto end2 = co_await q.Take();
    EXPECT_FALSE(end1.has_value());
    EXPECT_FALSE(end2.has_value());
  };
  EXPECT_TRUE(RunFor(io, body(), 5s));
}

TEST(EventsQueue, CloseWakesAWaitingConsumer) {
  asio::io_context io;
  EventsQueue q(io.get_executor());
  // The outer optional stays empty while Take is still waiting; an empty inner one means that Take
  // reported the end.
  std::optional<std::optional<ConnectEvent>> got;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { got = co_await q.Take(); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.poll();
  EXPECT_FALSE(got.has_value());
  EXPECT_TRUE(RunFor(io, q.Close(), 5s));
  io.restart();
  io.poll();
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
}

TEST(EventsQueue, ProducersOnOtherThreadsLoseNothingAndKeepTheirOrder) {
  constexpr int kProducers = 4;
  constexpr int kEach = 500;
  asio::io_context consumerIo;
  // A small queue so that producers really wait on each other across threads.
  EventsQueue q(consumerIo.get_executor(), 8);
  // Held by pointer, because the threads keep references to the contexts while the vector grows.
  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    ios.push_back(std::make_unique<asio::io_context>());
    auto& io = *ios.back();
    asio::co_spawn(
        io,
        [&q, p]() -> asio::awaitable<void> {
          for (int i = 0; i < kEach; ++i) co_await q.Put(event(p, std::to_string(i)));
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    // Started only after the coroutine is spawned, as run returns at once on a context without
    // work.
    threads.emplace_back([&io] { io.run(); });
  }
  auto consume = [&]() -> asio::awaitable<bool> {
    // Holds the sequence number due next from each producer. Only the order within one producer is
    // checked, since the threads may interleave freely.
    std::vector<int> next(kProducers, 0);
    bool ordered = true;
    for (int n = 0; n < kProducers * kEach; ++n) {
      auto e = co_await q.Take();
      if (!e) co_return false;
      const auto p = static_cast<std::size_t>(e->ServerEndpointIndex);
      ordered = ordered && e->NewInstanceUrl == std::to_string(next[p]);
      ++next[p];
    }
    co_return ordered;
  };
  // An EXPECT, not an ASSERT: returning here would destroy threads still joinable, which
  // terminates the process.
  EXPECT_EQ(RunFor(consumerIo, consume(), 20s), true);
  // After a failure producers may still wait on the queue: stop them so the joins end.
  for (auto& io : ios) io->stop();
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace bridge::client
