#include "control/connect_event.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

namespace bridge::client {

namespace asio = boost::asio;

std::string EventKey(const ConnectEvent& e) {
  if (e.NewInstanceUrl.empty()) return "";
  return std::to_string(e.ServerEndpointIndex);
}

std::string GoValue(const ConnectEvent& e) {
  std::string old = "<nil>";
  if (e.OldInstanceConnection) {
    auto c = e.OldInstanceConnection->Get();
    old = c ? "&{" + c->Id() + "}" : "&{<nil>}";
  }
  return util::Sprintf("{%d %s %s %v %v}", e.ServerEndpointIndex, e.NewInstanceUrl, old, e.RetryUntil,
                       e.RetryWait);
}

// The channel's close() would drop what is still queued, so the end travels as an empty
// element behind the last event instead.
struct EventsQueue::Impl {
  using Channel =
      asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<ConnectEvent>)>;

  Impl(asio::any_io_executor ex, std::size_t capacity) : channel(std::move(ex), capacity) {}

  Channel channel;
  std::atomic<bool> closed{false};       // no Put after Close
  std::atomic<bool> ended{false};        // the end marker has been taken
  std::atomic<std::int64_t> pending{0};  // events being put or queued, not yet taken
};

EventsQueue::EventsQueue(asio::any_io_executor ex, std::size_t capacity)
    : impl_(std::make_shared<Impl>(std::move(ex), capacity)) {}

EventsQueue::~EventsQueue() = default;

asio::awaitable<bool> EventsQueue::Put(ConnectEvent e) {
  auto impl = impl_;
  if (impl->closed.load()) co_return false;
  std::optional<ConnectEvent> item(std::move(e));
  // Counted before it is queued, so that no moment shows the event neither pending nor taken.
  impl->pending.fetch_add(1);
  auto [ec] = co_await impl->channel.async_send(boost::system::error_code{}, std::move(item),
                                                asio::as_tuple(asio::use_awaitable));
  if (ec) impl->pending.fetch_sub(1);
  co_return !ec;
}

asio::awaitable<std::optional<ConnectEvent>> EventsQueue::Take() {
  auto impl = impl_;
  if (impl->ended.load()) co_return std::nullopt;
  auto [ec, item] = co_await impl->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  if (!item) {
    impl->ended.store(true);
  } else {
    impl->pending.fetch_sub(1);
  }
  co_return std::move(item);
}

std::int64_t EventsQueue::Pending() const { return impl_->pending.load(); }

asio::awaitable<void> EventsQueue::Close() {
  auto impl = impl_;
  if (impl->closed.exchange(true)) co_return;
  std::optional<ConnectEvent> end;
  co_await impl->channel.async_send(boost::system::error_code{}, std::move(end),
                                    asio::as_tuple(asio::use_awaitable));
}

}  // namespace bridge::client
