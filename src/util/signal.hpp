#pragma once
// A wake-up for coroutines of one executor: the one way our code lets a coroutine sleep until
// something it waits for happened (data arrived, a window opened, a task ended).
//
// Wake ends every wait in progress and is not kept: nothing runs between a waiter's check of
// its condition and its wait (one executor), so a waiter checks, waits, and checks again.
// Fire is a Wake that stays: once fired, every Wait returns at once. A Signal may be destroyed
// while coroutines wait on it; their waits then end as if woken.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace bridge::util {

class Signal {
 public:
  explicit Signal(boost::asio::any_io_executor ex);
  ~Signal();
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  void Wake();
  void Fire();
  bool Fired() const;

  // Returns after a Wake or Fire, or when the awaiting coroutine is cancelled: true in that
  // last case.
  boost::asio::awaitable<bool> Wait();
  // The same, ending also after bound (false then, as for a wake-up: the caller re-checks).
  boost::asio::awaitable<bool> WaitFor(std::chrono::steady_clock::duration bound);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace bridge::util
