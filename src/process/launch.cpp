#include "process/launch.hpp"

#include "control/connect_event.hpp"
#include "control/events_registry.hpp"
#include "log/logger.hpp"

#include <boost/asio/this_coro.hpp>

#include <exception>

namespace bridge::client {

namespace asio = boost::asio;

asio::awaitable<void> LaunchClientsManager(std::shared_ptr<const Options> options,
                                           std::shared_ptr<tamsorin::ClientInterface> api,
                                           ControlLoop controlLoop, RetrySleep sleep,
                                           NothingLeft nothingLeft) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto events = std::make_shared<EventsQueue>(ex, EventsQueue::kCapacity);

  std::exception_ptr failure;
  try {
    auto registry = std::make_shared<EventsRegistry>(options->maximumNumberOfConcurrentEventsPerKey,
                                                     log::Logger("registry", log::EmptyFields));
    auto manager = std::make_shared<ClientsManager>(ex, events, options, std::move(registry), std::move(api),
                                                    std::move(controlLoop), std::move(sleep));
    manager->OnNothingLeft(std::move(nothingLeft));
    // Queued before the manager runs; an empty endpoint text gets its event like any other.
    // More endpoints than the queue's room would wait here for ever.
    for (std::size_t i = 0; i < options->TamsorinBridgeEndpoints.size(); ++i) {
      ConnectEvent event;
      event.ServerEndpointIndex = static_cast<std::int64_t>(i);
      const bool queued = co_await events->Put(std::move(event));
      (void)queued;  // the queue is open and ours alone until Run starts
    }
    co_await manager->Run();
  } catch (...) {
    failure = std::current_exception();
  }
  co_await events->Close();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace bridge::client
