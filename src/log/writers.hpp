#pragma once
// The destinations of records other than Datadog: nowhere, JSON lines, the console line.

#include "log/logger.hpp"
#include "platform/file.hpp"
#include "util/error.hpp"

#include <mutex>
#include <string_view>

namespace bridge::log {

// Writes all of `text` to `file`, one write call unless the system takes less.
util::Error WriteOut(platform::FileHandle file, std::string_view text);
// How the logger itself tells that a record was lost: a line on standard error.
void ReportWriteFailure(const util::Error& err);

class DiscardWriter : public Sink {
 public:
  void Write(std::string_view) override {}
  void WriteEntry(const Entry&) override {}
};

// JSON lines on a file or stream; closes it on destruction when it owns it.
class JsonLinesWriter : public Sink {
 public:
  JsonLinesWriter(platform::FileHandle file, bool owned) : file_(file), owned_(owned) {}
  ~JsonLinesWriter() override;
  JsonLinesWriter(const JsonLinesWriter&) = delete;
  JsonLinesWriter& operator=(const JsonLinesWriter&) = delete;
  void Write(std::string_view record) override;

 private:
  platform::FileHandle file_;
  bool owned_;
  std::mutex mutex_;  // see ConsoleWriter
};

// The coloured console line on a stream (standard output in the program).
class ConsoleWriter : public Sink {
 public:
  explicit ConsoleWriter(platform::FileHandle file) : file_(file) { platform::EnableConsoleColours(file_); }
  // A record handed over as JSON (not by this package's loggers) is written unchanged.
  void Write(std::string_view record) override;
  void WriteEntry(const Entry& entry) override;

 private:
  platform::FileHandle file_;
  // One record at a time: tasks on other threads log through the same writer, and a write the
  // system splits, or an append that is not atomic (wine's emulation of a Windows append
  // handle loses records written at once), would mix or drop records.
  std::mutex mutex_;
};

}  // namespace bridge::log
