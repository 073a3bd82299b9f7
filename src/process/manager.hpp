#pragma once
// The clients manager: turns connect events into running bridge clients, one client task per
// accepted event, each retrying its control loop with the reconnect back-off until its budget
// is spent.

#include "control/connect_event.hpp"
#include "control/events_registry.hpp"
#include "control/model.hpp"
#include "process/bridge_client.hpp"
#include "process/cli.hpp"
#include "tamsorin/tamsorin.hpp"
#include "util/error.hpp"
#include "util/gofmt.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace bridge::client {

// One run of a bridge client's control loop with the connect event's RetryUntil, RetryWait,
// OldInstanceConnection and NewInstanceUrl; the program passes Model::Run.
using ControlLoop = std::function<boost::asio::awaitable<util::Error>(
    std::shared_ptr<Model>, std::optional<TimePoint>, std::optional<util::Duration>,
    std::shared_ptr<ControlConnCell>, std::string)>;

// Sleeps one reconnect wait; the program sleeps on a timer.
using RetrySleep = std::function<boost::asio::awaitable<void>(util::Duration)>;

// Called once, on the manager's executor, when nothing will ever happen again: no bridge
// client runs, no connect event waits and none is being set up. The reason says why, in words
// for a log line ("every bridge client has given up ...").
using NothingLeft = std::function<void(std::string reason)>;

// The number of running client tasks; it can be waited on until it is zero. Any thread may
// raise, lower and read it.
class ClientGroup {
 public:
  explicit ClientGroup(boost::asio::any_io_executor ex);
  ~ClientGroup();
  ClientGroup(const ClientGroup&) = delete;
  ClientGroup& operator=(const ClientGroup&) = delete;

  void Add();
  void Done();
  std::int64_t Count() const { return count_.load(); }
  // Returns once the count is zero (at once if it is).
  boost::asio::awaitable<void> Wait();

 private:
  struct Impl;
  std::atomic<std::int64_t> count_{0};
  std::unique_ptr<Impl> impl_;
};

// One per process, made by the launch; lives as long as the process.
class ClientsManager : public std::enable_shared_from_this<ClientsManager> {
 public:
  // `api` serves every bridge client's set-up and logout. `sleep` empty: a real timer.
  ClientsManager(boost::asio::any_io_executor ex, std::shared_ptr<EventsQueue> events,
                 std::shared_ptr<const Options> options, std::shared_ptr<EventsRegistry> registry,
                 std::shared_ptr<tamsorin::ClientInterface> api, ControlLoop controlLoop,
                 RetrySleep sleep = {});

  // Takes the events one at a time until the queue is closed and empty. Set-ups run here,
  // one after another; each accepted event's client task runs on its own. Called once.
  boost::asio::awaitable<void> Run();

  // Before Run. Unset, the manager waits for events for ever, as it always did.
  void OnNothingLeft(NothingLeft nothingLeft) { nothingLeft_ = std::move(nothingLeft); }

  // The body of one client task: the control loop, its retries, the report of a failed move
  // to the old instance, and the release of the event's count. Lowers `group` on every way
  // out.
  boost::asio::awaitable<void> StartClient(std::shared_ptr<BridgeClient> client,
                                           std::shared_ptr<const Options> options, std::int64_t index,
                                           std::shared_ptr<ClientGroup> group, ConnectEvent event);

  // Tells the old server instance of a move why the move failed (an empty error: no error),
  // on whatever control connection the event's cell holds now. Does nothing for an initial
  // connect; a failed write is logged, and the old connection is left as it is.
  static boost::asio::awaitable<void> WriteErrorToOldInstance(util::Error err, const ConnectEvent& event);

  const std::shared_ptr<client::EventsQueue>& GetEventsQueue() const { return eventsQueue_; }
  const std::shared_ptr<ClientGroup>& BridgeClientGroup() const { return bridgeClientGroup_; }
  const std::shared_ptr<const Options>& ClientOptions() const { return clientOptions_; }

 private:
  boost::asio::awaitable<void> runClient(std::shared_ptr<BridgeClient> client,
                                         std::shared_ptr<const Options> options, std::int64_t index,
                                         ConnectEvent event);
  boost::asio::awaitable<void> sleepFor(util::Duration d);
  // Fires nothingLeft_ (once) when no client runs, no event waits and the manager is idle.
  void checkNothingLeft();

  std::shared_ptr<client::EventsQueue> eventsQueue_;
  std::shared_ptr<ClientGroup> bridgeClientGroup_;
  std::shared_ptr<const Options> clientOptions_;

  boost::asio::any_io_executor executor_;
  std::shared_ptr<EventsRegistry> registry_;
  std::shared_ptr<tamsorin::ClientInterface> api_;
  ControlLoop controlLoop_;
  RetrySleep sleep_;
  NothingLeft nothingLeft_;
  bool idle_ = false;  // Run is waiting for the next event
  bool nothingLeftFired_ = false;
  bool anyEventTaken_ = false;
  std::string lastEnd_;  // why the last client or set-up ended for good
};

// The exit status of an internal inconsistency (a registry count released that was never
// taken): such a process cannot be trusted to keep its limits.
inline constexpr int kInconsistencyExitStatus = 1;

}  // namespace bridge::client
