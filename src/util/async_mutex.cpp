#include "util/async_mutex.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bridge::util {

namespace asio = boost::asio;

// A channel with room for one value: a value in it is the lock being held, and a blocked
// sender is a waiter. Receiving the value hands the lock to the oldest waiter.
struct AsyncMutex::Impl {
  explicit Impl(asio::any_io_executor ex) : ch(std::move(ex), 1) {}
  asio::experimental::channel<void(boost::system::error_code)> ch;

  void release() {
    ch.try_receive([](boost::system::error_code) {});
  }
};

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    Unlock();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

void AsyncMutex::Guard::Unlock() {
  if (auto impl = std::move(impl_)) impl->release();
}

AsyncMutex::AsyncMutex(asio::any_io_executor ex) : impl_(std::make_shared<Impl>(std::move(ex))) {}
AsyncMutex::~AsyncMutex() = default;

asio::awaitable<util::Result<AsyncMutex::Guard>> AsyncMutex::Lock() {
  auto impl = impl_;
  auto [ec] = co_await impl->ch.async_send(boost::system::error_code{}, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return util::Error{ec};
  co_return Guard(impl);
}

bool AsyncMutex::Locked() const { return impl_->ch.ready(); }

}  // namespace bridge::util
