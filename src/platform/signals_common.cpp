/*
 * Keeps the process-wide list of stop handlers and passes each delivered signal to them.
 * Registering the first handler also installs the platform's hooks, whose signals come back
 * through DeliverStopSignal; a mutex guards the list.
 */
#include "platform/signals_common.hpp"

#include <mutex>
#include <utility>
#include <vector>

namespace bridge::platform {
namespace {

class StopHandlers {
 public:
  std::uint64_t Add(StopSignalHandler handler) {
    std::lock_guard lock(mu_);
    const std::uint64_t id = nextId_++;
    handlers_.emplace_back(id, std::move(handler));
    return id;
  }

  void Remove(std::uint64_t id) {
    std::lock_guard lock(mu_);
    std::erase_if(handlers_, [id](const auto& entry) { return entry.first == id; });
  }

  bool Deliver(int signalNumber) {
    // Delivery works on a copy, so a handler that another thread removes meanwhile may still be
    // called once; what it uses must outlive that call.
    std::vector<StopSignalHandler> current;
    {
      std::lock_guard lock(mu_);
      for (const auto& entry : handlers_) current.push_back(entry.second);
    }
    // Called outside the lock: a handler may remove itself or add others.
    for (const auto& handler : current) handler(signalNumber);
    return !current.empty();
  }

 private:
  std::mutex mu_;
  std::uint64_t nextId_ = 1;
  std::vector<std::pair<std::uint64_t, StopSignalHandler>> handlers_;
};

StopHandlers& handlers() {
  static StopHandlers* all = new StopHandlers;  // never destroyed: signals may come during exit
  return *all;
}

}  // namespace

std::uint64_t AddStopSignalHandler(StopSignalHandler handler) {
  // The handler goes in before the hooks, so a signal caught right after installation already
  // finds it.
  const std::uint64_t id = handlers().Add(std::move(handler));
  static std::once_flag once;
  std::call_once(once, detail::InstallStopSignalHooks);
  return id;
}

void RemoveStopSignalHandler(std::uint64_t id) { handlers().Remove(id); }

bool detail::DeliverStopSignal(int signalNumber) { return handlers().Deliver(signalNumber); }

}  // namespace bridge::platform
