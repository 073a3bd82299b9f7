#include "process/bridge_client.hpp"

#include "log/logger.hpp"
#include "platform/signals.hpp"
#include "task/task.hpp"
#include "util/exit.hpp"
#include "util/id.hpp"
#include "util/random.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <iostream>
#include <mutex>
#include <string_view>
#include <vector>

namespace bridge::client {

namespace asio = boost::asio;

namespace {

// The set-up messages share standard output with the logger, which writes to the descriptor
// directly: each one is flushed at once so the two never swap places.
void printOut(std::string_view text) { std::cout << text << std::flush; }

bool isBlank(std::string_view text) {
  return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

using SignalQueue = asio::experimental::concurrent_channel<void(boost::system::error_code, int)>;

asio::awaitable<void> waitForStopSignal(std::shared_ptr<SignalQueue> signals,
                                        std::shared_ptr<BridgeClient> client) {
  auto [ec, signalNumber] = co_await signals->async_receive(asio::as_tuple(asio::use_awaitable));
  (void)signalNumber;
  if (ec) co_return;  // the queue went away with its event loop: no signal came
  co_await client->Shutdown();
  util::Exit(1);
}

// Every client whose set-up got as far as its interrupt handler: what an end with nothing left
// logs out, as an interrupt would.
std::mutex setUpClientsMutex;
std::vector<std::weak_ptr<BridgeClient>> setUpClients;

asio::awaitable<void> logOutAndEnd(std::vector<std::shared_ptr<BridgeClient>> clients) {
  for (const auto& client : clients) co_await client->Shutdown();
  util::Exit(kNothingLeftExitStatus);
}

// Every set-up installs its own handler and none is ever removed, so one signal logs out every
// client set up so far. The platform calls the handlers one after the other: each only queues
// the signal, and the clients' interrupt tasks then log out side by side; the first to finish
// ends the process.
void installInterruptHandler(asio::any_io_executor ex, std::shared_ptr<BridgeClient> client) {
  {
    std::lock_guard lock(setUpClientsMutex);
    setUpClients.push_back(client);
  }
  auto signals = std::make_shared<SignalQueue>(ex, 1);
  // Weak: the queue belongs to the interrupt task. If that task is gone (its event loop was
  // torn down, as at the end of a test), a late signal finds nothing to wake.
  platform::AddStopSignalHandler([weak = std::weak_ptr<SignalQueue>(signals)](int signalNumber) {
    if (auto s = weak.lock()) s->try_send(boost::system::error_code{}, signalNumber);
  });
  asio::co_spawn(ex, waitForStopSignal(std::move(signals), std::move(client)),
                 task::OnTaskEnd({"Error in interrupt handler %v; stack: %v", "interrupt handler", nullptr}));
}

}  // namespace

void EndWithNothingLeft(asio::any_io_executor ex, const std::string& reason) {
  log::GlobalLogger().Errorf("Nothing left to do, exiting with status %d: %s", kNothingLeftExitStatus,
                             reason);
  std::vector<std::shared_ptr<BridgeClient>> clients;
  {
    std::lock_guard lock(setUpClientsMutex);
    for (const auto& weak : setUpClients) {
      if (auto client = weak.lock()) clients.push_back(std::move(client));
    }
  }
  asio::co_spawn(ex, logOutAndEnd(std::move(clients)),
                 task::OnTaskEnd({"Error ending the process %v; stack: %v", "nothing left", nullptr}));
}

asio::awaitable<void> BridgeClient::Shutdown() {
  log::GlobalLogger().Debug("Shutting down");
  const tamsorin::AccessInfo& access = clientConfiguration_->TamsorinAccessInfo;
  // Exact comparison with the mark set for a given token: a password login whose expiry text
  // could not be read (zero time) is still logged out.
  if (access.AuthToken.empty() || access.AuthTokenValidDate == tamsorin::TokenAuthenticationMark()) co_return;
  (void)co_await tamsorinClient_->Logout(access.ApiEndpoint, access.AuthToken);
}

util::Duration BridgeClient::CurrentConnectionTotalRetryTime() const {
  return model_->CurrentConnectionTotalRetryTime();
}

util::Duration BridgeClient::CurrentConnectionWaitInterval() const {
  return model_->CurrentConnectionWaitInterval();
}

void BridgeClient::IncreaseConnectionWait() { model_->IncreaseConnectionWait(); }

util::Duration BridgeClient::MaxConnectionRetryTime() const {
  return clientConfiguration_->MaxConnectionRetryTime;
}

asio::awaitable<util::Result<std::shared_ptr<BridgeClient>>> NewBridgeClient(
    std::shared_ptr<tamsorin::ClientInterface> api, std::shared_ptr<const Options> options,
    std::int64_t endpointIndex, std::shared_ptr<EventsQueue> events, std::shared_ptr<EventsRegistry> registry,
    std::string newInstanceUrl) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto client = std::make_shared<BridgeClient>(std::make_shared<Configuration>(), api);
  Configuration& config = *client->clientConfiguration_;

  config.MaxConnectionRetryTime = options->maxConnectionRetryTime;
  config.TamsorinAccessInfo.ApiEndpoint = options->TamsorinAPIEndpoint;
  config.ProxyType = options->ProxyType;
  config.OutboundSocksProxy = options->outboundSocksProxy;
  config.ApplicationHttpProxy = options->applicationHttpProxy;
  config.MaxBridgeConnections = options->maxBridgeConnections;
  config.MaximumFailedPongCount = options->maximumFailedPongCount;
  config.MaximumNumberOfHTTP2ParallelStreams = options->maximumNumberOfHTTP2ParallelStreams;
  const std::string apiUrl = options->TamsorinAPIEndpoint;

  if (!options->Token.empty()) {
    // A given token wins over an e-mail address and password given as well.
    config.TamsorinAccessInfo.AuthToken = options->Token;
    config.TamsorinAccessInfo.AuthTokenValidDate = tamsorin::TokenAuthenticationMark();
  } else {
    const tamsorin::AuthResponse auth =
        co_await api->Login(apiUrl, options->UserEmail, options->Password, false);
    if (!auth.Success) {
      printOut(util::Sprintf("Unable to login : (%s) %s", auth.Error.Code, auth.Error.Message));
      co_return util::Error(auth.Error.Message);
    }
    config.TamsorinAccessInfo.AuthToken = auth.Item.Token;
    config.TamsorinAccessInfo.SetTokenValidDate(auth.Item.Expires);
  }

  installInterruptHandler(ex, client);

  const tamsorin::UserInfoResponse user =
      co_await api->GetUserInfo(apiUrl, config.TamsorinAccessInfo.AuthToken);
  if (!user.Success) {
    printOut(util::Sprintf("Unable to get user info : (%s) %s", user.Error.Code, user.Error.Message));
    co_return util::Error(user.Error.Message);
  }

  config.ServerAddress = options->TamsorinBridgeEndpoints.at(static_cast<std::size_t>(endpointIndex));
  if (options->enableShutdownNewHostnameOverride && !newInstanceUrl.empty())
    config.ServerAddress = newInstanceUrl;
  config.ServerEndpointIndex = endpointIndex;
  config.OrganizationId = user.Item.OrganizationId;
  config.UserId = user.Item.Id;

  // A name of blanks only counts as none; any other name is kept exactly as given.
  config.BridgeName = isBlank(options->BridgeName) ? util::AutoBridgeName() : options->BridgeName;

  const util::Result<std::uint64_t> seed = util::SecureRandomSeed();
  if (!seed) {
    printOut("Couldn't securely seed the random number generator!");
    util::Exit(1);
  }
  util::SeedRandom(*seed);

  client->model_ = newClientModel(ex, client->clientConfiguration_, std::move(events), std::move(registry));

  printOut(util::Sprintf("Bridge \"%s\" ready to connect!\n", config.BridgeName));
  co_return client;
}

}  // namespace bridge::client
