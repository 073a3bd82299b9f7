#pragma once
// An exclusive lock for coroutines: a waiter suspends, the thread never blocks.

#include "util/async_semaphore.hpp"
#include "util/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace bridge::util {

// A semaphore of one slot.
class AsyncMutex {
 public:
  // Releases the lock when it goes out of scope (or on Release).
  using Guard = AsyncSemaphore::Slot;

  explicit AsyncMutex(boost::asio::any_io_executor ex) : slot_(std::move(ex), 1) {}

  // Waits for the lock; waiters get it in arrival order. Fails only when the awaiting
  // coroutine is cancelled while it waits (it then does not hold the lock).
  boost::asio::awaitable<Result<Guard>> Lock() { return slot_.Take(); }

 private:
  AsyncSemaphore slot_;
};

}  // namespace bridge::util
