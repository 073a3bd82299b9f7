#pragma once
// A counting semaphore for coroutines (the tunnels' limit of proxy connections; of one slot,
// the async mutex).

#include "util/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>

namespace bridge::util {

// Safe to use from any thread. Slots are handed out in the order they were asked for.
class AsyncSemaphore {
  struct Impl;

 public:
  // Holds one slot and gives it back when destroyed (or on Release), on every way out of the
  // task that took it. An empty guard holds nothing.
  class Slot {
   public:
    Slot() = default;
    explicit Slot(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    Slot(Slot&& other) noexcept = default;
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { Release(); }
    void Release();
    bool Holds() const { return impl_ != nullptr; }

   private:
    std::shared_ptr<Impl> impl_;
  };

  AsyncSemaphore(boost::asio::any_io_executor ex, std::size_t capacity);
  ~AsyncSemaphore();
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // Waits while every slot is taken. Fails only when the waiting coroutine is cancelled (it
  // then holds no slot).
  boost::asio::awaitable<Result<Slot>> Take();
  std::size_t Capacity() const;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace bridge::util
