#include "platform/signals_common.hpp"

namespace bridge::platform::detail {

StopHandlers& Handlers() {
  static StopHandlers* handlers = new StopHandlers;  // never destroyed: signals may come during exit
  return *handlers;
}

std::uint64_t StopHandlers::Add(StopSignalHandler handler) {
  std::lock_guard lock(mu_);
  const std::uint64_t id = nextId_++;
  handlers_.emplace_back(id, std::move(handler));
  return id;
}

void StopHandlers::Remove(std::uint64_t id) {
  std::lock_guard lock(mu_);
  std::erase_if(handlers_, [id](const auto& entry) { return entry.first == id; });
}

bool StopHandlers::Deliver(int signalNumber) {
  std::vector<StopSignalHandler> current;
  {
    std::lock_guard lock(mu_);
    for (const auto& entry : handlers_) current.push_back(entry.second);
  }
  // Called outside the lock: a handler may remove itself or add others.
  for (const auto& handler : current) handler(signalNumber);
  return !current.empty();
}

}  // namespace bridge::platform::detail
