#pragma once
// A log sink that keeps the records it is given, for tests of what other packages log.

#include "log/logger.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bridge::log::testing {

struct LoggedRecord {
  Level level;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;

  std::string Field(std::string_view name) const {
    for (const auto& [k, v] : fields) {
      if (k == name) return v;
    }
    return {};
  }
};

// Keeps every record; safe to write from any thread.
class RecordingSink : public Sink {
 public:
  void Write(std::string_view) override {}
  void WriteEntry(const Entry& entry) override {
    std::lock_guard lock(mu_);
    records_.push_back({entry.level, std::string(entry.message), {entry.fields.begin(), entry.fields.end()}});
  }
  std::vector<LoggedRecord> Records() const {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<LoggedRecord> records_;
};

// Makes sink the global logger's writer (at debug level) until destruction.
class RecordGlobalLog {
 public:
  RecordGlobalLog() : saved_(GlobalLogger()), sink_(std::make_shared<RecordingSink>()) {
    SetGlobalLogger(BridgeLogger(sink_, Level::Debug));
  }
  ~RecordGlobalLog() { SetGlobalLogger(saved_); }
  RecordGlobalLog(const RecordGlobalLog&) = delete;
  RecordGlobalLog& operator=(const RecordGlobalLog&) = delete;

  std::vector<LoggedRecord> Records() const { return sink_->Records(); }

 private:
  BridgeLogger saved_;
  std::shared_ptr<RecordingSink> sink_;
};

}  // namespace bridge::log::testing
