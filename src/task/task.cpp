/*
 * Turns a task's exception into one warning that names the task where a stack trace would stand.
 */
#include "task/task.hpp"

namespace bridge::task {

namespace {
constexpr std::size_t kMaxStackText = 1024;
}

std::string StackText(std::string_view task) {
  std::string text = "stack trace not recorded; failed task: ";
  text += task;
  // The fixed text takes 39 bytes, so a task name keeps at most its first 985.
  if (text.size() > kMaxStackText) text.resize(kMaxStackText);
  return text;
}

void LogTaskFailure(const log::BridgeLogger* logger, std::string_view format, std::string_view task,
                    std::exception_ptr failure) {
  if (!failure) return;
  const log::BridgeLogger& to = logger != nullptr ? *logger : log::GlobalLogger();
  to.Warnf(format, util::FailureText(failure), StackText(task));
}

}  // namespace bridge::task
