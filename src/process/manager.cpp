#include "process/manager.hpp"

#include "health/stats.hpp"
#include "log/logger.hpp"
#include "msg/frame.hpp"
#include "msg/messages.hpp"
#include "task/task.hpp"
#include "util/exit.hpp"
#include "util/gofmt.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <utility>

namespace bridge::client {

namespace asio = boost::asio;

namespace {

using TokenQueue = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Give-up report threshold: fixed, whatever the retry budget.
constexpr util::Duration kGiveUpReportThreshold = std::chrono::seconds(300);

// The watcher of the start signal: once the first client has started, it waits for the
// group of client tasks to become empty and then closes the signal. Nothing reads the signal
// afterwards; the manager goes on waiting for events whatever the group holds.
asio::awaitable<void> watchClients(std::shared_ptr<TokenQueue> startSignal,
                                   std::shared_ptr<ClientGroup> group) {
  auto [ec] = co_await startSignal->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  co_await group->Wait();
  startSignal->close();
}

constexpr const char* kTaskFailure = "Error in clients manager task %v; stack: %v";

}  // namespace

// ---- ClientGroup ----

// A token queue of room one: lowering the count to zero leaves a token there (unless one is
// already waiting), so a waiter that checks the count and then waits cannot miss the moment,
// whichever threads the two run on. A stale token only makes a waiter look at the count again.
struct ClientGroup::Impl {
  explicit Impl(asio::any_io_executor ex) : zero(std::move(ex), 1) {}
  TokenQueue zero;
};

ClientGroup::ClientGroup(asio::any_io_executor ex) : impl_(std::make_unique<Impl>(std::move(ex))) {}
ClientGroup::~ClientGroup() = default;

void ClientGroup::Add() { count_.fetch_add(1); }

void ClientGroup::Done() {
  if (count_.fetch_sub(1) == 1) impl_->zero.try_send(boost::system::error_code{});
}

asio::awaitable<void> ClientGroup::Wait() {
  while (count_.load() > 0) {
    auto [ec] = co_await impl_->zero.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

// ---- ClientsManager ----

ClientsManager::ClientsManager(asio::any_io_executor ex, std::shared_ptr<client::EventsQueue> events,
                               std::shared_ptr<const Options> options,
                               std::shared_ptr<EventsRegistry> registry,
                               std::shared_ptr<tamsorin::ClientInterface> api, ControlLoop controlLoop,
                               RetrySleep sleep)
    : eventsQueue_(std::move(events)),
      bridgeClientGroup_(std::make_shared<ClientGroup>(ex)),
      clientOptions_(std::move(options)),
      executor_(std::move(ex)),
      registry_(std::move(registry)),
      api_(std::move(api)),
      controlLoop_(std::move(controlLoop)),
      sleep_(std::move(sleep)) {}

asio::awaitable<void> ClientsManager::Run() {
  log::GlobalLogger().Info("Starting clients manager");

  auto startSignal = std::make_shared<TokenQueue>(executor_, 1);
  asio::co_spawn(executor_, watchClients(startSignal, bridgeClientGroup_),
                 task::OnTaskEnd({kTaskFailure, "clients watcher", nullptr}));
  bool startSignalled = false;

  for (;;) {
    idle_ = true;
    checkNothingLeft();
    std::optional<ConnectEvent> taken = co_await eventsQueue_->Take();
    idle_ = false;
    if (!taken) break;
    anyEventTaken_ = true;
    const ConnectEvent event = std::move(*taken);
    log::GlobalLogger().Debugf("Processing connect event %v\n", event);

    const std::string key = EventKey(event);
    if (registry_->Add(key)) {
      log::GlobalLogger().Debug("Too many active events for key: " + key);
      lastEnd_ = "the last connect event was over its key's limit";
      continue;
    }

    const std::int64_t index = event.ServerEndpointIndex;
    log::GlobalLogger().Infof("Starting bridge client for server %s",
                              clientOptions_->TamsorinBridgeEndpoints.at(static_cast<std::size_t>(index)));
    util::Result<std::shared_ptr<BridgeClient>> made =
        co_await NewBridgeClient(api_, clientOptions_, index, eventsQueue_, registry_, event.NewInstanceUrl);

    if (made) {
      bridgeClientGroup_->Add();
      auto task = [self = shared_from_this(), client = *made, index, event]() {
        return self->StartClient(client, self->clientOptions_, index, self->bridgeClientGroup_, event);
      };
      asio::co_spawn(executor_, std::move(task), task::OnTaskEnd({kTaskFailure, "bridge client", nullptr}));
      if (!startSignalled) {
        startSignalled = true;
        startSignal->try_send(boost::system::error_code{});
      }
      continue;
    }

    if (event.RetryUntil && std::chrono::system_clock::now() < *event.RetryUntil) {
      // The move's own retries (queued by the old instance's control loop) own the count.
      log::GlobalLogger().Debugf("Connect event will retry: %v", made.error().Text());
      lastEnd_ = "a move to a new server instance could not be set up: " + made.error().Text();
      continue;
    }
    log::GlobalLogger().Errorf("unable to create client: %v", made.error().Text());
    lastEnd_ = "no bridge client could be set up: " + made.error().Text();
    if (util::Error err = registry_->Remove(key)) {
      log::GlobalLogger().Errorf("Error while deregistering connect event: %v", err);
      util::Exit(kInconsistencyExitStatus);
    }
  }
}

asio::awaitable<void> ClientsManager::StartClient(std::shared_ptr<BridgeClient> client,
                                                  std::shared_ptr<const Options> options, std::int64_t index,
                                                  std::shared_ptr<ClientGroup> group, ConnectEvent event) {
  // Lowered after a normal end and after a failure, but not when the event loop is torn down
  // with the task still suspended: the group's queue may be gone by then.
  std::exception_ptr failure;
  try {
    co_await runClient(std::move(client), std::move(options), index, std::move(event));
  } catch (...) {
    failure = std::current_exception();
  }
  group->Done();
  checkNothingLeft();
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> ClientsManager::runClient(std::shared_ptr<BridgeClient> client,
                                                std::shared_ptr<const Options> options, std::int64_t index,
                                                ConnectEvent event) {
  const std::string& endpoint = options->TamsorinBridgeEndpoints.at(static_cast<std::size_t>(index));

  // The control loop has already released the count and queued the follow-up when it says
  // "Bridge already exists" (ErrorKind::HandedOver): this task then ends without a word.
  util::Error err = co_await controlLoop_(client->GetModel(), event.RetryUntil, event.RetryWait,
                                          event.OldInstanceConnection, event.NewInstanceUrl);
  if (err.Kind() == util::ErrorKind::HandedOver) co_return;
  if (err) co_await WriteErrorToOldInstance(err, event);

  while (client->CurrentConnectionTotalRetryTime() < client->MaxConnectionRetryTime()) {
    const util::Duration wait = client->CurrentConnectionWaitInterval();
    log::GlobalLogger().Infof("Waiting %v before re-connecting to %v", wait, endpoint);
    health::Process().BridgeWaiting(index,
                                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait));
    co_await sleepFor(wait);
    client->IncreaseConnectionWait();

    err = co_await controlLoop_(client->GetModel(), event.RetryUntil, event.RetryWait,
                                event.OldInstanceConnection, event.NewInstanceUrl);
    if (err.Kind() == util::ErrorKind::HandedOver) co_return;
    if (err) co_await WriteErrorToOldInstance(err, event);
  }

  health::Process().BridgeGivenUp(index);
  lastEnd_ = util::Sprintf("every bridge client has given up (retried %v, the retry budget is %v)",
                           client->CurrentConnectionTotalRetryTime(), client->MaxConnectionRetryTime());
  if (client->CurrentConnectionTotalRetryTime() >= kGiveUpReportThreshold) {
    log::GlobalLogger().Infof("Unable to connect to server %s after %v", endpoint,
                              client->MaxConnectionRetryTime());
  }
  if (util::Error removeErr = registry_->Remove(EventKey(event))) {
    log::GlobalLogger().Errorf("Unable to remove connection event from registry %v\n", removeErr);
    util::Exit(kInconsistencyExitStatus);
  }
}

asio::awaitable<void> ClientsManager::WriteErrorToOldInstance(util::Error err, const ConnectEvent& event) {
  if (!event.OldInstanceConnection) co_return;
  msg::ReconnectClientResp resp;
  resp.Error = err.Text();
  resp.ErrorCode = 0;
  std::shared_ptr<conn::Conn> old = event.OldInstanceConnection->Get();
  if (!old) co_return;  // the old run has not dialled yet, or its cell was emptied
  util::Error writeErr = co_await msg::WriteMsg(*old, resp);
  if (writeErr) log::GlobalLogger().Errorf("unable to write acknowledgement to old instance: %v", writeErr);
}

void ClientsManager::checkNothingLeft() {
  // Before the first event there is nothing to conclude: the launch may not have queued yet.
  if (!nothingLeft_ || nothingLeftFired_ || !idle_ || !anyEventTaken_) return;
  if (bridgeClientGroup_->Count() != 0 || eventsQueue_->Pending() != 0) return;
  nothingLeftFired_ = true;
  nothingLeft_(lastEnd_.empty() ? std::string("no connect event is left") : lastEnd_);
}

asio::awaitable<void> ClientsManager::sleepFor(util::Duration d) {
  if (sleep_) {
    co_await sleep_(d);
    co_return;
  }
  asio::steady_timer timer(executor_, d);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

}  // namespace bridge::client
