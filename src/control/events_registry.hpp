#pragma once
// Counts the active connect events per event key and refuses an event whose key has reached
// the limit, so repeated moves cannot start an unbounded number of bridge clients.

#include "log/logger.hpp"
#include "util/error.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace bridge::client {

// One per process, shared by the clients manager and every bridge client; both operations
// may be called from any thread. A key's entry is created by its first counted Add and never
// deleted (its count may go back to 0).
class EventsRegistry {
 public:
  // Start-up passes log::Logger("registry", log::EmptyFields).
  EventsRegistry(std::int64_t concurrentConnectionsLimit, log::BridgeLogger logger);

  // True: refused, the key is at its limit and nothing was counted. False: counted.
  bool Add(const std::string& key);
  // Uncounts one event of the key; fails with "No event found for key: <key>" when the key
  // has no entry at all.
  util::Error Remove(const std::string& key);

  // The key's count; empty when it has no entry.
  std::optional<std::int64_t> Count(const std::string& key) const;

 private:
  std::map<std::string, std::int64_t> receivedEvents_;
  const std::int64_t concurrentConnectionsLimit_;
  log::BridgeLogger logger_;
  // Held for a whole Add or Remove, log record included, so a count's read and update are one
  // step. Not a shared_mutex: with the Windows build's thread library (winpthreads, under
  // wine) a race test saw exclusive holders overlap; reads are rare anyway.
  mutable std::mutex mutex_;
};

}  // namespace bridge::client
