#pragma once
// One bridge client: its set-up for a connect event (authentication, user record, interrupt
// handler, configuration and model), its logout on interrupt, and the reconnect back-off the
// client task reads between control-loop runs.

#include "control/configuration.hpp"
#include "control/connect_event.hpp"
#include "control/events_registry.hpp"
#include "control/model.hpp"
#include "process/cli.hpp"
#include "tamsorin/tamsorin.hpp"
#include "util/error.hpp"
#include "util/gofmt.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace bridge::client {

// Made by NewBridgeClient and never changed afterwards, so its client task and its interrupt
// task read it without locks (the model has its own rules).
class BridgeClient {
 public:
  BridgeClient(std::shared_ptr<Configuration> configuration, std::shared_ptr<tamsorin::ClientInterface> api)
      : clientConfiguration_(std::move(configuration)), tamsorinClient_(std::move(api)) {}

  // Logs out of the API when the client logged in with e-mail and password; a client given a
  // token is never logged out. Closes nothing: the interrupt task ends the process next.
  boost::asio::awaitable<void> Shutdown();

  util::Duration CurrentConnectionTotalRetryTime() const;
  util::Duration CurrentConnectionWaitInterval() const;
  // After a reconnect wait has been slept (see Model::IncreaseConnectionWait).
  void IncreaseConnectionWait();
  util::Duration MaxConnectionRetryTime() const;

  const std::shared_ptr<Configuration>& ClientConfiguration() const { return clientConfiguration_; }
  // Null only in a client whose set-up failed.
  const std::shared_ptr<Model>& GetModel() const { return model_; }

 private:
  friend boost::asio::awaitable<util::Result<std::shared_ptr<BridgeClient>>> NewBridgeClient(
      std::shared_ptr<tamsorin::ClientInterface>, std::shared_ptr<const Options>, std::int64_t,
      std::shared_ptr<EventsQueue>, std::shared_ptr<EventsRegistry>, std::string);

  std::shared_ptr<Configuration> clientConfiguration_;
  std::shared_ptr<tamsorin::ClientInterface> tamsorinClient_;
  std::shared_ptr<Model> model_;
};

// Sets up the bridge client of one accepted connect event, on the clients manager's task;
// the model and the interrupt task live on the calling coroutine's executor. The failure's
// text is the API's error message, after "Unable to login : (code) message" or "Unable to get
// user info : (code) message" has been printed on standard output without a line feed.
// `events` and `registry` go to the model, which queues and counts move events with them.
// An unreadable secure random source ends the process with status 1.
boost::asio::awaitable<util::Result<std::shared_ptr<BridgeClient>>> NewBridgeClient(
    std::shared_ptr<tamsorin::ClientInterface> api, std::shared_ptr<const Options> options,
    std::int64_t endpointIndex, std::shared_ptr<EventsQueue> events, std::shared_ptr<EventsRegistry> registry,
    std::string newInstanceUrl);

// The exit status of a process that has nothing left to do (every bridge client gave up, or
// none could be set up): a supervisor restarts it, unlike after an interrupt (1).
inline constexpr int kNothingLeftExitStatus = 3;

// Logs at error level that nothing is left and why, logs out every bridge client set up so
// far that holds a log-in (as an interrupt does), then ends the process with
// kNothingLeftExitStatus. Returns at once; the logouts run on ex.
void EndWithNothingLeft(boost::asio::any_io_executor ex, const std::string& reason);

}  // namespace bridge::client
