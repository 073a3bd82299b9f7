#pragma once
// The process-wide logger replaced by one that keeps every record, so the tests of the
// process, control and tunnel rooms can check the lines a component writes.

#include "log/logger.hpp"
#include "support/log_capture.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace bridge::testsupport {

struct LogLine {
  log::Level level;
  std::string component;  // empty for the global logger
  std::string message;
};

// Installs a capturing global logger (at debug level) for the fixture's lifetime; loggers made
// afterwards with log::Logger(...) are its children. Safe to write from any thread.
class CapturedLog {
 public:
  explicit CapturedLog(log::Level level = log::Level::Debug) : sink_(std::make_shared<Sink>()) {
    log::SetGlobalLogger(log::BridgeLogger(sink_, level));
  }

  std::vector<LogLine> Lines() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->lines;
  }
  // The messages of one component (empty: the global logger's own) at one level, in order.
  std::vector<std::string> Messages(log::Level level, std::string_view component) const {
    std::vector<std::string> out;
    for (const auto& l : Lines()) {
      if (l.level == level && l.component == component) out.push_back(l.message);
    }
    return out;
  }
  bool Contains(std::string_view messagePart) const {
    for (const auto& l : Lines()) {
      if (l.message.find(messagePart) != std::string::npos) return true;
    }
    return false;
  }
  void Clear() {
    std::lock_guard lock(sink_->mutex);
    sink_->lines.clear();
  }

 private:
  struct Sink : log::Sink {
    void Write(std::string_view) override {}
    void WriteEntry(const log::Entry& e) override {
      LogLine line{e.level, "", std::string(e.message)};
      for (const auto& [name, value] : e.fields) {
        if (name == "component") line.component = value;
      }
      std::lock_guard lock(mutex);
      lines.push_back(std::move(line));
    }
    mutable std::mutex mutex;
    std::vector<LogLine> lines;
  };

  log::testing::GlobalLoggerGuard restore_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace bridge::testsupport
