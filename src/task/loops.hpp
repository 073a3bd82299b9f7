#pragma once
// Event loops beside the caller's own, one thread each, so that connections can be spread over
// the machine's cores. A connection and everything it owns stay on the loop it was started on;
// what crosses loops does so only through thread-safe objects (concurrent channels, atomics,
// short locks).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace bridge::task {

class LoopPool {
 public:
  // home is the caller's own loop, which takes its turn with the extra ones; extra loops get
  // a thread each. With no extra loop, every turn is home's.
  LoopPool(boost::asio::any_io_executor home, std::size_t extra);
  // Stop, then the loops' pending work is destroyed with them. Not on one of the loops.
  ~LoopPool();
  LoopPool(const LoopPool&) = delete;
  LoopPool& operator=(const LoopPool&) = delete;

  // The loop whose turn it is, home and the extra ones in rotation; safe from any thread.
  boost::asio::any_io_executor Next();
  std::size_t Size() const { return 1 + contexts_.size(); }
  // Stops the extra loops and waits for their threads. Called on one of them, it only stops
  // them: its own ends when it returns to its loop, and the others end on their own. Safe from
  // any thread, any number of times.
  void Stop();

  // One extra loop per core beyond the first.
  static std::size_t ExtraForCores();

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  boost::asio::any_io_executor home_;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
  std::mutex joinMu_;
};

}  // namespace bridge::task
