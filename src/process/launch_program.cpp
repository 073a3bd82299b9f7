#include "process/launch.hpp"

#include "control/model.hpp"
#include "task/loops.hpp"
#include "task/task.hpp"
#include "util/exit.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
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
  asio::co_spawn(io,
                 LaunchClientsManager(std::make_shared<const Options>(options),
                                      std::make_shared<tamsorin::Client>(), std::move(controlLoop)),
                 task::OnTaskEnd({"Error in clients manager %v; stack: %v", "clients manager", nullptr}));
  io.run();
}

}  // namespace bridge::client
