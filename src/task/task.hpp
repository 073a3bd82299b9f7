#pragma once
// The one completion handler every co_spawn of ours ends in. Asio's detached token drops
// whatever a task throws; this logs it and then runs the owner's clean-up, so a task that fails still
// leaves its owner in a known state (a connection marked dead, a join that completes).

#include "log/logger.hpp"
#include "util/failure.hpp"

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace bridge::task {

// What stands in for the task's stack trace, at most 1024 bytes. We carry no stack-trace
// library (none is portable to every target without one), so this names the task only.
std::string StackText(std::string_view task);

// Logs a failure at warning level with format, which takes the failure and the stack text
// (its two %v), on logger, or on the global logger when logger is null; does nothing for a
// null failure.
void LogTaskFailure(const log::BridgeLogger* logger, std::string_view format, std::string_view task,
                    std::exception_ptr failure);

// Where a task's failure is reported.
struct TaskLog {
  std::string Format;  // the warning's text, ending in "%v; stack: %v"
  std::string Task;    // the task's name, in the stack text
  // The owner's logger; null for the global logger (read when the failure happens, so a
  // logger installed at start-up is the one used).
  std::shared_ptr<const log::BridgeLogger> Logger;
};

// The handler for co_spawn: logs a failure as log says, then runs cleanup(failure) (failure
// null when the task ended normally). A task's result, if it has one, is ignored.
template <class Cleanup>
auto OnTaskEnd(TaskLog log, Cleanup cleanup) {
  return [log = std::move(log), cleanup = std::move(cleanup)](std::exception_ptr failure, auto&&...) mutable {
    LogTaskFailure(log.Logger.get(), log.Format, log.Task, failure);
    cleanup(failure);
  };
}

// The same for a task whose owner has nothing to clean up.
inline auto OnTaskEnd(TaskLog log) {
  return OnTaskEnd(std::move(log), [](const std::exception_ptr&) {});
}

}  // namespace bridge::task
