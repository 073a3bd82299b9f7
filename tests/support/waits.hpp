#pragma once
// Waits for a condition and pauses on a coroutine's executor, with no test framework behind
// them: the test toolkit (toolkit.hpp) and the programs in tools/ share them.
//
//   WaitFor(pred, timeout, what) waits for pred to hold: a Waited, true when it did
//   Sleep(d)                    a pause, for a test that paces its peer (never to "let things
//                               settle": wait for the event that proves it instead)
//
// g++ 12: name a predicate before handing it to WaitFor inside a co_await.

#include "util/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <string>

namespace bridge::testsupport {

using WaitDuration = std::chrono::steady_clock::duration;

// The outcome of WaitFor: true when the condition held in time; otherwise Error() names what
// was waited for.
class Waited {
 public:
  Waited() = default;
  explicit Waited(std::string what) : what_(std::move(what)), held_(false) {}
  explicit operator bool() const { return held_; }
  util::Error Error() const { return held_ ? util::Error{} : util::Error{"timed out waiting for " + what_}; }
  std::string Text() const { return Error().Text(); }

 private:
  std::string what_;
  bool held_ = true;
};

// Polls pred on the calling coroutine's executor every few milliseconds until it holds, at
// most timeout.
boost::asio::awaitable<Waited> WaitFor(std::function<bool()> pred,
                                       WaitDuration timeout = std::chrono::seconds(10),
                                       std::string what = "condition");

boost::asio::awaitable<void> Sleep(WaitDuration d);

}  // namespace bridge::testsupport
