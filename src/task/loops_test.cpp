#include "task/loops.hpp"

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

namespace bridge::task {
namespace {

namespace asio = boost::asio;

// Where work given to each turn's loop runs: every turn of a round on a thread of its own, the
// home loop's turn on the thread that runs home.
TEST(LoopPool, TurnsGoRoundHomeAndTheExtraLoopsEachOnItsOwnThread) {
  asio::io_context home;
  LoopPool pool(home.get_executor(), 2);
  ASSERT_EQ(pool.Size(), 3u);
  std::vector<std::future<std::thread::id>> ran;
  for (int i = 0; i < 6; ++i) {
    std::promise<std::thread::id> where;
    ran.push_back(where.get_future());
    asio::post(pool.Next(),
               [where = std::move(where)]() mutable { where.set_value(std::this_thread::get_id()); });
  }
  home.run();
  std::vector<std::thread::id> threads;
  for (auto& f : ran) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    threads.push_back(f.get());
  }
  EXPECT_EQ(std::set<std::thread::id>(threads.begin(), threads.begin() + 3).size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(threads[i], threads[i + 3]) << "turn " << i;
  EXPECT_EQ(std::count(threads.begin(), threads.end(), std::this_thread::get_id()), 2);
}

// The process may be ended from inside a connection, on one of the extra loops: stopping
// from there must neither wait for that thread nor leave the others running.
TEST(LoopPool, StopsFromOneOfItsOwnLoops) {
  asio::io_context home;
  auto pool = std::make_unique<LoopPool>(home.get_executor(), 2);
  pool->Next();  // home's turn
  std::promise<void> stopped;
  auto done = stopped.get_future();
  asio::post(pool->Next(), [&] {
    pool->Stop();
    stopped.set_value();
  });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The other extra loop is stopped: what is given to it now never runs.
  bool ranAfterStop = false;
  asio::post(pool->Next(), [&] { ranAfterStop = true; });
  pool.reset();
  EXPECT_FALSE(ranAfterStop);
}

}  // namespace
}  // namespace bridge::task
