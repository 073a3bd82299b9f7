/*
 * Runs the client on the calling thread: Launch starts LaunchClientsManager on an io_context of
 * its own and hands it runControlLoop, the coroutine that carries a Model through its Run.
 */
#include "client/launch.hpp"

#include "client/model.hpp"
#include "task/task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace bridge::client {

namespace asio = boost::asio;

namespace {

// A coroutine of its own so the model is held for the whole run, not just the call.
asio::awaitable<util::Error> runControlLoop(std::shared_ptr<Model> model, std::optional<TimePoint> retryUntil,
                                            std::optional<util::Duration> retryWait,
                                            std::shared_ptr<ControlConnCell> oldInstanceConnection,
                                            std::string newInstanceUrl) {
  co_return co_await model->Run(retryUntil, retryWait, std::move(oldInstanceConnection),
                                std::move(newInstanceUrl));
}

}  // namespace

void Launch(const Options& options) {
  // The spawned coroutine only gets queued here and makes its first step inside io.run(), which
  // returns once io has no work left. The options are copied, so the coroutine does not lean on
  // the caller's reference.
  asio::io_context io;
  asio::co_spawn(io,
                 LaunchClientsManager(std::make_shared<const Options>(options),
                                      std::make_shared<tamsorin::Client>(), runControlLoop),
                 task::OnTaskEnd({"Error in clients manager %v; stack: %v", "clients manager", nullptr}));
  io.run();
}

}  // namespace bridge::client
