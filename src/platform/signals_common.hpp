#pragma once
// The registry of stop-signal handlers shared by the POSIX and Windows hooks.

#include "platform/signals.hpp"

#include <mutex>
#include <utility>
#include <vector>

namespace bridge::platform::detail {

class StopHandlers {
 public:
  std::uint64_t Add(StopSignalHandler handler);
  void Remove(std::uint64_t id);
  // Calls every registered handler; false when there was none.
  bool Deliver(int signalNumber);

 private:
  std::mutex mu_;
  std::uint64_t nextId_ = 1;
  std::vector<std::pair<std::uint64_t, StopSignalHandler>> handlers_;
};

StopHandlers& Handlers();

}  // namespace bridge::platform::detail
