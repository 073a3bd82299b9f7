#include "util/signal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <vector>

namespace bridge::util {

namespace asio = boost::asio;

// Each wait sleeps on a timer of its own; waking cancels the timers of the waits listed.
// Waits hold the state too, so a wait may outlive the Signal.
struct Signal::State {
  explicit State(asio::any_io_executor ex) : ex(std::move(ex)) {}
  asio::any_io_executor ex;
  std::vector<asio::steady_timer*> waiting;
  bool fired = false;

  void wake() {
    for (auto* t : waiting) t->cancel();
  }
};

Signal::Signal(asio::any_io_executor ex) : state_(std::make_shared<State>(std::move(ex))) {}

Signal::~Signal() { state_->wake(); }

void Signal::Wake() { state_->wake(); }

void Signal::Fire() {
  state_->fired = true;
  state_->wake();
}

bool Signal::Fired() const { return state_->fired; }

asio::awaitable<bool> Signal::Wait() { return WaitFor(asio::steady_timer::duration::max()); }

asio::awaitable<bool> Signal::WaitFor(std::chrono::steady_clock::duration bound) {
  auto state = state_;
  if (state->fired) co_return false;
  asio::steady_timer timer(state->ex);
  if (bound == asio::steady_timer::duration::max()) {
    timer.expires_at(asio::steady_timer::time_point::max());
  } else {
    timer.expires_after(bound);
  }
  state->waiting.push_back(&timer);
  // Unlists the timer on every way out, also when the coroutine is destroyed while waiting.
  struct Unlist {
    State& s;
    asio::steady_timer* t;
    ~Unlist() { s.waiting.erase(std::find(s.waiting.begin(), s.waiting.end(), t)); }
  } unlist{*state, &timer};
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  const auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

}  // namespace bridge::util
