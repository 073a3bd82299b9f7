/*
 * Keeps a count per event key under one mutex and caps it at a shared limit. A refused Add leaves
 * the count alone, so only an Add that returned false has a Remove to match it.
 */
#include "control/events_registry.hpp"

namespace bridge::client {

EventsRegistry::EventsRegistry(std::int64_t concurrentConnectionsLimit, log::BridgeLogger logger)
    : concurrentConnectionsLimit_(concurrentConnectionsLimit), logger_(std::move(logger)) {}

bool EventsRegistry::Add(const std::string& key) {
  std::lock_guard lock(mutex_);
  logger_.Debugf("Increasing event with key %s", key);
  const auto it = receivedEvents_.find(key);
  const std::int64_t count = it == receivedEvents_.end() ? 0 : it->second;
  // True means refused. With a limit of 2, counts 0 and 1 pass and the third Add is turned away.
  if (concurrentConnectionsLimit_ < count + 1) return true;
  receivedEvents_[key] = count + 1;
  return false;
}

util::Error EventsRegistry::Remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  const auto it = receivedEvents_.find(key);
  if (it == receivedEvents_.end()) return util::Error(util::Sprintf("No event found for key: %s", key));
  logger_.Debugf("Decrease event key %s", key);
  // The entry stays at zero, so Count then gives 0 rather than nullopt.
  --it->second;
  return {};
}

std::optional<std::int64_t> EventsRegistry::Count(const std::string& key) const {
  std::lock_guard lock(mutex_);
  const auto it = receivedEvents_.find(key);
  if (it == receivedEvents_.end()) return std::nullopt;
  return it->second;
}

}  // namespace bridge::client
