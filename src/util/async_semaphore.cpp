#include "util/async_semaphore.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bridge::util {

namespace asio = boost::asio;

// A bounded channel of empty tokens: taking a slot puts a token in (waiting while the
// channel is full), giving it back takes one out, which lets the oldest waiter in.
struct AsyncSemaphore::Impl {
  Impl(asio::any_io_executor ex, std::size_t capacity)
      : tokens(std::move(ex), capacity), capacity(capacity) {}

  asio::experimental::concurrent_channel<void(boost::system::error_code)> tokens;
  const std::size_t capacity;
};

AsyncSemaphore::Slot& AsyncSemaphore::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    Release();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

void AsyncSemaphore::Slot::Release() {
  if (!impl_) return;
  // The token this slot put in is still buffered, so this completes at once.
  impl_->tokens.try_receive([](boost::system::error_code) {});
  impl_.reset();
}

AsyncSemaphore::AsyncSemaphore(asio::any_io_executor ex, std::size_t capacity)
    : impl_(std::make_shared<Impl>(std::move(ex), capacity)) {}

AsyncSemaphore::~AsyncSemaphore() = default;

asio::awaitable<Result<AsyncSemaphore::Slot>> AsyncSemaphore::Take() {
  auto impl = impl_;
  auto [ec] =
      co_await impl->tokens.async_send(boost::system::error_code{}, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error(ec);
  co_return Slot(std::move(impl));
}

std::size_t AsyncSemaphore::Capacity() const { return impl_->capacity; }

}  // namespace bridge::util
