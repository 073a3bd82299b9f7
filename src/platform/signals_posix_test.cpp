/*
 * Sends the test process real SIGINT and SIGTERM signals and checks who hears them. Recorder
 * stores numbers from the delivering thread and lets the test thread wait for them. The first test
 * covers delivery to several handlers and removal, the second a process whose last handler is
 * gone.
 */
#if !defined(_WIN32)

#include "platform/signals.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

namespace bridge::platform {
namespace {

using namespace std::chrono_literals;

class Recorder {
 public:
  StopSignalHandler Handler() {
    return [this](int n) {
      std::lock_guard lock(mu_);
      seen_.push_back(n);
      cv_.notify_all();
    };
  }
  // Returns what has arrived after at most 5 seconds, so a lost signal fails the comparison
  // instead of hanging.
  std::vector<int> WaitFor(std::size_t count) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return seen_.size() >= count; });
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> seen_;
};

TEST(StopSignals, EveryRegisteredHandlerHearsInterruptAndTerminate) {
  Recorder first, second, removed;
  const auto a = AddStopSignalHandler(first.Handler());
  const auto b = AddStopSignalHandler(second.Handler());
  const auto c = AddStopSignalHandler(removed.Handler());
  RemoveStopSignalHandler(c);

  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  EXPECT_EQ(first.WaitFor(1), std::vector<int>{kInterruptSignal});
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_EQ(first.WaitFor(2), (std::vector<int>{kInterruptSignal, kTerminateSignal}));
  EXPECT_EQ(second.WaitFor(2), (std::vector<int>{kInterruptSignal, kTerminateSignal}));
  EXPECT_TRUE(removed.WaitFor(0).empty());

  // The handlers point at the local recorders, so they are unregistered before those are
  // destroyed.
  RemoveStopSignalHandler(a);
  RemoveStopSignalHandler(b);
}

TEST(StopSignalsDeathTest, WithNoHandlerLeftTheSignalEndsTheProcess) {
  // A plain fork copies only the calling thread; this style starts the test binary afresh.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Adding and then removing leaves an empty list. If the signal did not kill the child, it would
  // exit with 0 and fail the expectation.
  EXPECT_EXIT(
      {
        RemoveStopSignalHandler(AddStopSignalHandler([](int) {}));
        std::raise(SIGTERM);
        std::this_thread::sleep_for(5s);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
}  // namespace bridge::platform

#endif  // !_WIN32
