/*
 * Decides whether a refused move is tried again and, if so, passes it on as a new connect event.
 * Two checks can return the refusal unchanged; after them come the optional sleep, the release of
 * the registry count and the queueing, in that order. An empty error tells the caller that the
 * event is queued.
 */
#include "control/model.hpp"

#include "control/retry_wait.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bridge::client {

namespace asio = boost::asio;

asio::awaitable<util::Error> Model::handleRetry(std::shared_ptr<ControlConnCell> oldInstanceConnection,
                                                util::Error err, std::int64_t errorCode,
                                                std::optional<TimePoint> retryUntil,
                                                std::optional<util::Duration> retryWait,
                                                std::string newInstanceUrl) {
  // This check must stay first: it also turns away a missing deadline, which is dereferenced two
  // lines below.
  if (!MoveMayBeRetried(errorCode, retryUntil)) co_return err;
  logger_.Info("Can not connect to instance, bridge already exists\n");
  if (RetryDeadlinePassed(std::chrono::system_clock::now(), *retryUntil)) co_return err;

  if (retryWait) {
    logger_.Infof("Waiting %v second, before retrying to new instance with config %v\n", *retryWait, config_);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(*retryWait);
    // The refused connection stays open meanwhile; the control loop closes it afterwards.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // No wait gives 5 s, and 3 ms gives 6 ms. The event carries the doubled value, so the run it
  // starts sleeps longer than this one.
  const util::Duration next = IncreaseRetryWait(retryWait);
  logger_.Debugf("Next waiting will be %v second for this new instance with config %v\n", next, config_);

  // The event is filled before the removal because its key is computed from it.
  ConnectEvent event;
  event.ServerEndpointIndex = serverEndpointIndex_;
  event.NewInstanceUrl = std::move(newInstanceUrl);
  event.OldInstanceConnection = std::move(oldInstanceConnection);
  event.RetryUntil = retryUntil;
  event.RetryWait = next;
  // The manager registers the next event under the same key again.
  if (auto removeErr = registry_->Remove(EventKey(event))) co_return removeErr;
  // Queued only once the removal has succeeded, and last, since the event is moved away here.
  co_await eventsQueue_->Put(std::move(event));
  co_return util::Error{};
}

}  // namespace bridge::client
