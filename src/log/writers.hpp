#pragma once
// The destinations of records other than Datadog: nowhere, JSON lines, the console line.

#include "log/logger.hpp"
#include "util/error.hpp"

#include <string_view>

namespace bridge::log {

// Writes all of `text` to `fd`, one write call unless the system takes less.
util::Error WriteFd(int fd, std::string_view text);
// How the logger itself tells that a record was lost: a line on standard error.
void ReportWriteFailure(const util::Error& err);

class DiscardWriter : public Sink {
 public:
  void Write(std::string_view) override {}
  void WriteEntry(const Entry&) override {}
};

// JSON lines on a descriptor; closes it on destruction when it owns it.
class JsonLinesWriter : public Sink {
 public:
  JsonLinesWriter(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~JsonLinesWriter() override;
  JsonLinesWriter(const JsonLinesWriter&) = delete;
  JsonLinesWriter& operator=(const JsonLinesWriter&) = delete;
  void Write(std::string_view record) override;

 private:
  int fd_;
  bool owned_;
};

// The coloured console line on a descriptor (standard output in the program).
class ConsoleWriter : public Sink {
 public:
  explicit ConsoleWriter(int fd) : fd_(fd) {}
  // A record handed over as JSON (not by this package's loggers) is written unchanged.
  void Write(std::string_view record) override;
  void WriteEntry(const Entry& entry) override;

 private:
  int fd_;
};

}  // namespace bridge::log
