#pragma once
// The launch of the clients manager after the access banner: the events queue, the events
// registry, one connect event per bridge-server endpoint, then the manager for the rest of
// the process's life.

#include "process/cli.hpp"
#include "process/manager.hpp"
#include "tamsorin/tamsorin.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace bridge::client {

// The launch on the calling coroutine's executor with the given REST client and control loop
// (`sleep` empty: real reconnect waits). Returns only when the manager's Run returns, which
// nothing makes happen; the events queue is closed on every way out.
boost::asio::awaitable<void> LaunchClientsManager(std::shared_ptr<const Options> options,
                                                  std::shared_ptr<tamsorin::ClientInterface> api,
                                                  ControlLoop controlLoop, RetrySleep sleep = {},
                                                  NothingLeft nothingLeft = {});

// The program's launch: runs LaunchClientsManager with the REST API client and the model's
// control loop on an event loop of the calling thread, for as long as the process lives.
// Defined apart (launch_program.cpp) so that programs using LaunchClientsManager with a
// control loop of their own do not link the model's.
void Launch(const Options& options);

}  // namespace bridge::client
