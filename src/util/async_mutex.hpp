#pragma once
// An exclusive lock for coroutines of one executor: a waiter suspends, the thread never blocks.

#include "util/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>

namespace bridge::util {

class AsyncMutex {
  struct Impl;

 public:
  // Releases the lock when it goes out of scope (or on Unlock).
  class Guard {
   public:
    Guard() = default;
    explicit Guard(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { Unlock(); }
    void Unlock();
    bool Owns() const { return impl_ != nullptr; }

   private:
    std::shared_ptr<Impl> impl_;
  };

  explicit AsyncMutex(boost::asio::any_io_executor ex);
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock; waiters get it in arrival order. Fails only when the awaiting
  // coroutine is cancelled while it waits (it then does not hold the lock).
  boost::asio::awaitable<util::Result<Guard>> Lock();
  bool Locked() const;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace bridge::util
