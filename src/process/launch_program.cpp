#include "process/launch.hpp"

#include "control/model.hpp"
#include "health/listener.hpp"
#include "log/logger.hpp"
#include "process/bridge_client.hpp"
#include "task/loops.hpp"
#include "task/task.hpp"
#include "util/exit.hpp"
#include "version/build_info.hpp"
#include "version/version.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <memory>

namespace bridge::client {

namespace asio = boost::asio;

namespace {

// A coroutine of its own so the model is held for the whole run, not just the call.
asio::awaitable<util::Error> runControlLoop(task::LoopPool* loops, std::shared_ptr<Model> model,
                                            std::optional<TimePoint> retryUntil,
                                            std::optional<util::Duration> retryWait,
                                            std::shared_ptr<ControlConnCell> oldInstanceConnection,
                                            std::string newInstanceUrl) {
  model->SetConnectionLoops([loops] { return loops->Next(); });
  co_return co_await model->Run(retryUntil, retryWait, std::move(oldInstanceConnection),
                                std::move(newInstanceUrl));
}

// The health and metrics listener when BRIDGE_CLIENT_METRICS asks for one (null otherwise);
// the error says what is wrong with the value or the address.
util::Result<std::shared_ptr<health::Listener>> StartHealthListener(asio::any_io_executor ex) {
  const char* value = std::getenv(std::string(health::kMetricsVariable).c_str());
  if (value == nullptr || *value == '\0') return std::shared_ptr<health::Listener>();
  auto at = health::ParseListenAddress(value);
  if (!at) return at.error();
  health::ListenerSettings settings;
  settings.Build = {version::MmVersion, version::BuildCommit};
  return health::Listener::Start(std::move(ex), *at, health::Process(), settings);
}

}  // namespace

void Launch(const Options& options) {
  asio::io_context io;
  // Proxy connections take the cores in turn; the control connections, the local proxies'
  // listeners and the REST calls stay on this thread's loop.
  // Declared after io, so it goes first, while io still stands. io.run() returns only if the
  // manager ends, which it does not; nothing asks the pool for a loop after that.
  task::LoopPool pool(io.get_executor(), task::LoopPool::ExtraForCores());
  task::LoopPool* loops = &pool;
  // The loops' threads may be inside a connection when the process ends on purpose; they must
  // be stopped before the static objects they use go. The hook forgets the pool before it goes,
  // whichever way this function is left.
  auto live = std::make_shared<std::atomic<task::LoopPool*>>(loops);
  util::BeforeExit([live] {
    if (task::LoopPool* l = live->load()) l->Stop();
  });
  struct Forget {
    std::shared_ptr<std::atomic<task::LoopPool*>> live;
    ~Forget() { live->store(nullptr); }
  } forget{live};
  ControlLoop controlLoop = [loops](std::shared_ptr<Model> model, std::optional<TimePoint> retryUntil,
                                    std::optional<util::Duration> retryWait,
                                    std::shared_ptr<ControlConnCell> oldInstanceConnection,
                                    std::string newInstanceUrl) {
    return runControlLoop(loops, std::move(model), retryUntil, retryWait, std::move(oldInstanceConnection),
                          std::move(newInstanceUrl));
  };
  if (auto listener = StartHealthListener(io.get_executor()); !listener) {
    // Asked for and unusable: better to stop now than to run unwatched.
    std::cerr << health::kMetricsVariable << ": " << listener.error().Text() << '\n';
    util::Exit(1);
  } else if (*listener) {
    const auto at = (*listener)->LocalEndpoint();
    log::GlobalLogger().Infof("Serving health and metrics on http://%s:%d/", at.address().to_string(),
                              at.port());
  }
  NothingLeft nothingLeft = [ex = io.get_executor()](const std::string& reason) {
    EndWithNothingLeft(ex, reason);
  };
  asio::co_spawn(
      io,
      LaunchClientsManager(std::make_shared<const Options>(options), std::make_shared<tamsorin::Client>(),
                           std::move(controlLoop), {}, std::move(nothingLeft)),
      task::OnTaskEnd({"Error in clients manager %v; stack: %v", "clients manager", nullptr}));
  io.run();
}

}  // namespace bridge::client
