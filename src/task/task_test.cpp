/*
 * Runs small coroutines to their end on a local io_context with OnTaskEnd as completion handler,
 * then compares what the recording sinks and the clean-up saw. Since io.run() returns only when
 * both the task and its handler are done, the checks after it need no waiting.
 */
#include "task/task.hpp"

#include "support/recording_sink.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace bridge::task {
namespace {

namespace asio = boost::asio;
using log::testing::RecordGlobalLog;
using log::testing::RecordingSink;

asio::awaitable<int> failing() {
  throw std::runtime_error("boom");
  // Never reached, but a co_return is what makes this a coroutine: without it the exception would
  // leave the call itself, before co_spawn had anything to run.
  co_return 0;
}

asio::awaitable<int> answering() { co_return 42; }

TEST(OnTaskEnd, LogsAFailureOnTheOwnersLoggerThenCleansUp) {
  RecordGlobalLog global;
  auto sink = std::make_shared<RecordingSink>();
  auto owner = std::make_shared<log::BridgeLogger>(sink, log::Level::Debug);
  asio::io_context io;
  std::vector<std::string> cleanups;
  auto cleanup = [&](const std::exception_ptr& failure) {
    cleanups.push_back(failure ? util::FailureText(failure) : "none");
    // The failure is logged before the clean-up runs.
    cleanups.push_back(std::to_string(sink->Records().size()));
  };
  asio::co_spawn(io, failing(), OnTaskEnd({"Error in the task %v; stack: %v", "the task", owner}, cleanup));
  asio::co_spawn(io, answering(), OnTaskEnd({"Error in the task %v; stack: %v", "the task", owner}, cleanup));
  io.run();

  // Two entries for each task: the failing one sees its own record already logged, and the normal
  // end adds none, so the count is 1 both times.
  EXPECT_EQ(cleanups, (std::vector<std::string>{"boom", "1", "none", "1"}));
  auto records = sink->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].message,
            "Error in the task boom; stack: stack trace not recorded; failed task: the task");
  EXPECT_TRUE(global.Records().empty());
}

TEST(OnTaskEnd, WithoutAnOwnerLoggerTheGlobalLoggerGetsTheFailure) {
  RecordGlobalLog global;
  asio::io_context io;
  asio::co_spawn(io, failing(),
                 OnTaskEnd({"Error ring buffer pipe %v; stack: %v", "ring buffer pipe", nullptr}));
  io.run();
  auto records = global.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].message,
            "Error ring buffer pipe boom; stack: stack trace not recorded; failed task: ring buffer pipe");
}

TEST(TaskFailure, TextsOfFailures) {
  EXPECT_EQ(util::FailureText(std::make_exception_ptr(std::runtime_error("what"))), "what");
  // An int is no std::exception and has no what() to take a text from.
  EXPECT_EQ(util::FailureText(std::make_exception_ptr(42)), "unknown failure");
  // The prefix and the name would make 39 + 2000 = 2039 bytes; the cut leaves 1024.
  EXPECT_EQ(StackText(std::string(2000, 'x')).size(), 1024u);
}

}  // namespace
}  // namespace bridge::task
